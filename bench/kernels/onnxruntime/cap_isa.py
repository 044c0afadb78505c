# gdb script: hides AVX-512 (and, for "avx2", AVX-VNNI) from onnxruntime's own processor checks, so that on a
# processor with AVX-512 it picks the kernels it would pick on one without. onnxruntime has no setting for this and
# this machine cannot fault CPUID, so every CPUID and XGETBV in libonnxruntime.so is answered with those feature
# bits cleared: a breakpoint on each of those instructions answers it in its place. They only fire while
# onnxruntime reads the processor, before anything is timed.
#
#   TALIVEN_BENCH_ISA=avx2|avx-vnni ORT_LIBRARY=.../libonnxruntime.so.1 gdb -q -batch -x cap_isa.py --args node ...
import os
import re
import subprocess

import gdb

LEVEL = os.environ.get("TALIVEN_BENCH_ISA", "")
LIBRARY = os.path.realpath(os.environ["ORT_LIBRARY"])


def bits(*positions):
    return sum(1 << p for p in positions)


# Leaf 7 subleaf 0: AVX512 F DQ IFMA PF ER CD BW VL (ebx); VBMI VBMI2 VNNI BITALG VPOPCNTDQ (ecx);
# 4VNNIW 4FMAPS VP2INTERSECT AMX-BF16 FP16 AMX-TILE AMX-INT8 (edx). Subleaf 1: BF16 and AVX-IFMA (eax).
CLEAR = {
    (7, 0): {"rbx": bits(16, 17, 21, 26, 27, 28, 30, 31), "rcx": bits(1, 6, 11, 12, 14),
             "rdx": bits(2, 3, 8, 22, 23, 24, 25)},
    (7, 1): {"rax": bits(5, 23), "rdx": 0},
}
if LEVEL == "avx2":
    # AVX-VNNI (eax 4) and AVX-VNNI-INT8 / INT16 (edx 4, 10) too.
    CLEAR[(7, 1)] = {"rax": bits(4, 5, 23), "rdx": bits(4, 10)}
# XCR0: the opmask and upper ZMM states, and the AMX tile states.
XCR0_CLEAR = bits(5, 6, 7, 17, 18)


def native(code, *args):
    """Runs a few bytes of x86-64 code here in gdb's own process: the same processor the inferior runs on."""
    import ctypes
    import mmap
    page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(code)
    out = (ctypes.c_uint32 * 4)()
    address = ctypes.addressof(ctypes.c_char.from_buffer(page))
    ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p)(address)(*args, out)
    return list(out)


# cpuid(edi, esi) -> [rdx]: push rbx; mov eax, edi; mov ecx, esi; cpuid; mov [rdx'], eax/ebx/ecx/edx; pop rbx; ret
CPUID = bytes.fromhex("53" "4989d0" "89f8" "89f1" "0fa2" "418900" "41895804" "41894808" "4189500c" "5b" "c3")
# xgetbv(edi) -> [rdx] (esi unused)
XGETBV = bytes.fromhex("4989d0" "89f9" "0f01d0" "418900" "41895004" "c3")


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def answer(values, length):
    # The instruction is done here instead: its registers set, the program counter moved past it. gdb must
    # then stop (True), as its own step over a breakpoint would run the instruction from the old counter; the
    # loop at the end continues from the new one.
    for name, value in values.items():
        gdb.execute("set $%s = %d" % (name, value))
    gdb.execute("set $pc = $pc + %d" % length)
    return True


class Cpuid(gdb.Breakpoint):
    def stop(self):
        leaf = (reg("rax"), reg("rcx") if reg("rax") == 7 else 0)
        if leaf in CLEAR:  # other leaves run as they are (some answer per processor)
            values = dict(zip(("rax", "rbx", "rcx", "rdx"), native(CPUID, *leaf)))
            return answer({name: value & ~CLEAR[leaf].get(name, 0) for name, value in values.items()}, 2)
        return False


class Xgetbv(gdb.Breakpoint):
    def stop(self):
        if reg("rcx") == 0:
            low, high = native(XGETBV, 0, 0)[:2]
            return answer({"rax": low & ~XCR0_CLEAR, "rdx": high}, 3)
        return False


def sites():
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", LIBRARY], check=True, capture_output=True,
                             text=True).stdout
    for match in re.finditer(r"^\s*([0-9a-f]+):\s+(cpuid|xgetbv)\s*$", listing, re.M):
        yield int(match.group(1), 16), match.group(2)


SITES = list(sites())
OFFSET_OF_API = int(subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True, capture_output=True,
                                   text=True).stdout.split(" T OrtGetApiBase")[0].split("\n")[-1], 16)
placed = False


def on_new_objfile(event):
    global placed
    if placed or os.path.realpath(event.new_objfile.filename) != LIBRARY:
        return
    placed = True
    base = int(gdb.parse_and_eval("(long)&OrtGetApiBase")) - OFFSET_OF_API
    for offset, kind in SITES:
        address = base + offset
        (Cpuid if kind == "cpuid" else Xgetbv)("*%d" % address, internal=True).silent = True
    print("cap_isa: %d processor checks in %s answered as %s" % (len(SITES), os.path.basename(LIBRARY), LEVEL))


if LEVEL in ("avx2", "avx-vnni"):
    gdb.events.new_objfile.connect(on_new_objfile)
gdb.execute("set pagination off")
gdb.execute("set confirm off")
# Stepping over the breakpoints in place: a displaced step of CPUID here ended in a crash after it.
gdb.execute("set displaced-stepping off")
gdb.execute("handle all nostop noprint pass")
gdb.execute("set follow-fork-mode parent")
gdb.execute("set detach-on-fork on")
gdb.execute("set print thread-events off")
gdb.execute("set print inferior-events off")
gdb.execute("run", to_string=True)
while gdb.selected_inferior().pid != 0:  # stopped at an answered instruction
    gdb.execute("continue", to_string=True)
exit_code = gdb.convenience_variable("_exitcode")
if LEVEL in ("avx2", "avx-vnni") and not placed:
    print("cap_isa: %s was never loaded, so nothing was capped" % LIBRARY)
    exit_code = 1
gdb.execute("quit %d" % (0 if exit_code is None else int(exit_code)))
