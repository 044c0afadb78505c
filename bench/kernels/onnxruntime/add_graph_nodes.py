#!/usr/bin/python3
"""Writes the graph nodes of the two diarization networks into the model files that networks_bench generates
(they hold only the named initializers our loaders read), so onnxruntime can run the same weights.

  add_graph_nodes.py segmentation seg_f32.onnx seg_f32_graph.onnx
  add_graph_nodes.py segmentation-int8 seg_int8.onnx seg_int8_graph.onnx
  add_graph_nodes.py embedding res_f32.onnx res_f32_graph.onnx
  add_graph_nodes.py embedding-int8 res_int8.onnx res_int8_graph.onnx

Needs Debian's python3-onnx.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    def __init__(self, model):
        self.model = model
        self.nodes = []
        self.extra = []
        self.count = 0

    def op(self, kind, inputs, **attrs):
        self.count += 1
        out = "%s_%d" % (kind.lower(), self.count)
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def ops(self, kind, inputs, outputs, **attrs):
        self.count += 1
        outs = ["%s_%d_%d" % (kind.lower(), self.count, i) for i in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs

    def transposed(self, name, perm):
        """Transposes an initializer in place (same name)."""
        source = next(t for t in self.model.graph.initializer if t.name == name)
        source.CopyFrom(numpy_helper.from_array(
            np.ascontiguousarray(numpy_helper.to_array(source).transpose(perm)), name))
        return name

    def const(self, values, dtype=np.int64):
        self.count += 1
        name = "const_%d" % self.count
        self.extra.append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
        return name

    def save(self, input_name, input_dims, output, output_dims, path, domains=()):
        self.nodes[-1].output[0] = output
        g = self.model.graph
        del g.node[:]
        del g.input[:]
        del g.output[:]
        g.node.extend(self.nodes)
        g.initializer.extend(self.extra)
        g.input.append(helper.make_tensor_value_info(input_name, TensorProto.FLOAT, input_dims))
        g.output.append(helper.make_tensor_value_info(output, TensorProto.FLOAT, output_dims))
        del self.model.opset_import[:]
        self.model.opset_import.append(helper.make_opsetid("", 17))
        for domain, version in domains:
            self.model.opset_import.append(helper.make_opsetid(domain, version))
        self.model.ir_version = 8
        # The checker knows only the standard operators; a graph with contrib ones is checked by onnxruntime.
        if not domains:
            onnx.checker.check_model(self.model)
        onnx.save(self.model, path)


def segmentation(model, path, int8=False):
    """The f32 file with standard operators; the int8 file (INT8 "_quantized" LSTM and MatMul weights with
    "_scale" and "_zero_point") with the quantised operators those names imply: DynamicQuantizeLSTM of the
    com.microsoft domain, and DynamicQuantizeLinear + MatMulInteger for the linear layers."""
    g = Graph(model)
    x = g.op("InstanceNormalization", ["waveform", "ortshared_1_1_1_1_token_110", "ortshared_1_1_1_0_token_107"],
             epsilon=1e-5)
    x = g.op("Conv", [x, "/sincnet/conv1d.0/Concat_2_output_0"], strides=[10])
    x = g.op("Abs", [x])
    for stage in range(3):
        if stage > 0:
            x = g.op("Conv", [x, "sincnet.conv1d.%d.weight" % stage, "sincnet.conv1d.%d.bias" % stage])
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = g.op("InstanceNormalization", [x, "sincnet.norm1d.%d.weight" % stage, "sincnet.norm1d.%d.bias" % stage],
                 epsilon=1e-5)
        x = g.op("LeakyRelu", [x], alpha=0.01)
    x = g.op("Transpose", [x], perm=[2, 0, 1])  # frames, windows, 60
    for w, r, b in (("784", "785", "783"), ("827", "828", "826"), ("870", "871", "869"), ("913", "914", "912")):
        if int8:
            # The operator takes its weights input-major: [2, input, 512] and [2, 128, 512].
            wq = g.transposed("onnx::LSTM_%s_quantized" % w, (0, 2, 1))
            rq = g.transposed("onnx::LSTM_%s_quantized" % r, (0, 2, 1))
            y = g.op("DynamicQuantizeLSTM",
                     [x, wq, rq, "onnx::LSTM_" + b, "", "", "", "",
                      "onnx::LSTM_%s_scale" % w, "onnx::LSTM_%s_zero_point" % w,
                      "onnx::LSTM_%s_scale" % r, "onnx::LSTM_%s_zero_point" % r],
                     domain="com.microsoft", direction="bidirectional", hidden_size=128)
        else:
            y = g.op("LSTM", [x, "onnx::LSTM_" + w, "onnx::LSTM_" + r, "onnx::LSTM_" + b], direction="bidirectional",
                     hidden_size=128)
        y = g.op("Transpose", [y], perm=[0, 2, 1, 3])
        x = g.op("Reshape", [y, g.const([0, 0, 256])])
    x = g.op("Transpose", [x], perm=[1, 0, 2])
    for weight, bias, leaky in (("onnx::MatMul_915", "linear.0.bias", True), ("onnx::MatMul_916", "linear.1.bias", True),
                                ("onnx::MatMul_917", "ortshared_1_1_7_0_token_109", False)):
        if int8:
            q, q_scale, q_zero = g.ops("DynamicQuantizeLinear", [x], 3)
            acc = g.op("MatMulInteger", [q, weight + "_quantized", q_zero, weight + "_zero_point"])
            scale = g.op("Mul", [q_scale, weight + "_scale"])
            x = g.op("Add", [g.op("Mul", [g.op("Cast", [acc], to=TensorProto.FLOAT), scale]), bias])
        else:
            x = g.op("Add", [g.op("MatMul", [x, weight]), bias])
        if leaky:
            x = g.op("LeakyRelu", [x], alpha=0.01)
    g.op("LogSoftmax", [x], axis=-1)
    g.save("waveform", ["windows", 1, "samples"], "log_probs", ["windows", "frames", 7], path,
           domains=[("com.microsoft", 1)] if int8 else [])


def conv_table():
    table, ident = [], 367
    table.append((ident, 3, 1))
    ident += 3
    for stage, blocks in enumerate((3, 4, 6, 3)):
        for block in range(blocks):
            down = stage > 0 and block == 0
            table.append((ident, 3, 2 if down else 1))
            table.append((ident + 3, 3, 1))
            ident += 6
            if down:
                table.append((ident, 1, 2))
                ident += 3
    return table


def embedding(model, path):
    g = Graph(model)

    def conv(x, entry):
        ident, k, stride = entry
        pad = 0 if k == 1 else 1
        return g.op("Conv", [x, "onnx::Conv_%d" % ident, "onnx::Conv_%d" % (ident + 1)], strides=[stride, stride],
                    pads=[pad] * 4)

    table = conv_table()
    x = g.op("Transpose", ["fbank"], perm=[0, 2, 1])
    x = g.op("Unsqueeze", [x, g.const([1])])
    x = g.op("Relu", [conv(x, table[0])])
    i = 1
    while i < len(table):
        down = i + 2 < len(table) and table[i + 2][1] == 1
        t = conv(g.op("Relu", [conv(x, table[i])]), table[i + 1])
        identity = conv(x, table[i + 2]) if down else x
        x = g.op("Relu", [g.op("Add", [t, identity])])
        i += 3 if down else 2
    mean = g.op("ReduceMean", [x], axes=[3], keepdims=1)
    d = g.op("Sub", [x, mean])
    ss = g.op("ReduceSum", [g.op("Mul", [d, d]), g.const([3])], keepdims=1)
    frames = g.op("Cast", [g.op("Gather", [g.op("Shape", [x]), g.const(3)], axis=0)], to=TensorProto.FLOAT)
    var = g.op("Div", [ss, g.op("Sub", [frames, g.const(1.0, np.float32)])])
    std = g.op("Sqrt", [g.op("Add", [var, g.const(1e-7, np.float32)])])
    flat = [g.op("Reshape", [v, g.const([0, -1])]) for v in (mean, std)]
    stats = g.op("Concat", flat, axis=1)
    e = g.op("Gemm", [stats, "model.seg_1.weight", "model.seg_1.bias"], transB=1)
    g.op("Sub", [e, "mean_vec"])
    g.save("fbank", ["clips", "frames", 80], "embedding", ["clips", 256], path)


def conv_inputs():
    """The activation tensor each convolution of the int8 file reads, in table order (the stem reads none)."""
    names, ident = [None], 3
    for stage, blocks in enumerate((3, 4, 6, 3)):
        for block in range(blocks):
            down = stage > 0 and block == 0
            names += ["input.%d" % ident, "input.%d" % (ident + 8)]
            if down:
                names.append("input.%d" % ident)
            ident += 20 if down else 16
    return names


def embedding_int8(model, path):
    """The int8 file as its quantised graph is exported: every activation the file names a scale for is
    quantised and dequantised (QuantizeLinear + DequantizeLinear) where the graph reads it, every int8 weight
    dequantised per output channel; onnxruntime fuses what it can into its int8 kernels (QLinearConv)."""
    g = Graph(model)
    names = {t.name for t in model.graph.initializer}

    def fq(x, tensor):
        if tensor + "_scale" not in names:
            return x
        q = g.op("QuantizeLinear", [x, tensor + "_scale", tensor + "_zero_point"])
        return g.op("DequantizeLinear", [q, tensor + "_scale", tensor + "_zero_point"])

    def conv(x, entry, source):
        ident, k, stride = entry
        pad = 0 if k == 1 else 1
        w = "onnx::Conv_%d" % ident
        weight = g.op("DequantizeLinear", [w + "_quantized", w + "_scale", w + "_zero_point"], axis=0)
        return g.op("Conv", [fq(x, source) if source else x, weight, "onnx::Conv_%d" % (ident + 1)],
                    strides=[stride, stride], pads=[pad] * 4)

    table, sources = conv_table(), conv_inputs()
    x = g.op("Transpose", ["fbank"], perm=[0, 2, 1])
    x = g.op("Unsqueeze", [x, g.const([1])])
    x = g.op("Relu", [conv(x, table[0], None)])
    i = 1
    while i < len(table):
        down = i + 2 < len(table) and table[i + 2][1] == 1
        t = conv(g.op("Relu", [conv(x, table[i], sources[i])]), table[i + 1], sources[i + 1])
        identity = conv(x, table[i + 2], sources[i + 2]) if down else x
        x = g.op("Relu", [g.op("Add", [t, identity])])
        i += 3 if down else 2
    frames = g.op("Cast", [g.op("Gather", [g.op("Shape", [x]), g.const(3)], axis=0)], to=TensorProto.FLOAT)
    mean = g.op("Div", [g.op("ReduceSum", [x, g.const([3])], keepdims=1), frames])
    d = fq(g.op("Sub", [x, mean]), "onnx::Mul_350")
    ss = g.op("ReduceSum", [g.op("Mul", [d, d]), g.const([3])], keepdims=1)
    a = fq(g.op("Div", [ss, frames]), "onnx::Mul_352")
    e = fq(frames, "onnx::Mul_353")
    b = fq(g.op("Div", [g.op("Mul", [a, e]), g.op("Sub", [e, g.const(1.0, np.float32)])]), "onnx::Add_357")
    std = g.op("Sqrt", [g.op("Add", [b, fq(g.const(1e-7, np.float32), "onnx::Add_358")])])
    flat = [fq(g.op("Reshape", [mean, g.const([0, -1])]), "onnx::Concat_361"),
            fq(g.op("Reshape", [std, g.const([0, -1])]), "onnx::Concat_362")]
    stats = fq(g.op("Concat", flat, axis=1), "onnx::Gemm_363")
    e = fq(g.op("Gemm", [stats, "model.seg_1.weight", "model.seg_1.bias"], transB=1), "onnx::Sub_364")
    g.op("Sub", [e, "mean_vec"])
    g.save("fbank", ["clips", "frames", 80], "embedding", ["clips", 256], path)


def main():
    kind, source, target = sys.argv[1:4]
    model = onnx.load(source)
    writers = {"segmentation": segmentation, "segmentation-int8": lambda m, p: segmentation(m, p, int8=True),
               "embedding": embedding, "embedding-int8": embedding_int8}
    writers[kind](model, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
