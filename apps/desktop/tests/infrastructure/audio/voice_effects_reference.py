#!/usr/bin/python3
# An independent float32 model of the voice effects, written from the effect rules with numpy, that the C++
# tests compare against. Usage: voice_effects_reference.py CASES.json
# CASES.json: {"rate": R, "channels": C, "input": "in.f32", "cases": [{"plan": {...}, "output": "out.f32"}, ...]}
# Files hold interleaved little-endian float32 samples.
import json
import sys

import numpy as np

f32 = np.float32
PI = f32(np.pi)
ONE = f32(1.0)
TINY = f32(2.0 ** -23)


def clamp(x):
    return min(max(x, f32(-1.0)), ONE)


def pole(cut, rate):
    return f32(np.exp(f32(-2.0) * PI * f32(cut) / rate))


def soft(x, ch, rate):
    a = pole(4800, rate)
    lp = [f32(0.0)] * ch
    for i in range(len(x) // ch * ch):
        c = i % ch
        lp[c] = f32(lp[c] + (x[i] - lp[c]) * (ONE - a))
        x[i] = clamp(f32(0.78) * lp[c] + f32(0.08) * x[i])


def timbre(x, ch, rate, k):
    k = f32(k)
    if abs(k) < TINY:
        return
    a = pole(2800, rate)
    lp = [f32(0.0)] * ch
    for i in range(len(x) // ch * ch):
        c = i % ch
        lp[c] = f32(lp[c] + (x[i] - lp[c]) * (ONE - a))
        if k < 0:
            x[i] = clamp(x[i] * (ONE + k) - lp[c] * k)
        else:
            x[i] = clamp(x[i] + f32(0.9) * k * (x[i] - lp[c]))


def drc(x, ch, rate):
    att = f32(np.exp(f32(-1.0) / (f32(0.008) * rate)))
    rel = f32(np.exp(f32(-1.0) / (f32(0.12) * rate)))
    e = f32(0.0)
    g = ONE
    for f in range(0, len(x) // ch * ch, ch):
        m = max(abs(x[f + c]) for c in range(ch))
        c1 = att if e < m else rel
        e = f32((ONE - c1) * m + c1 * e)
        t = ((e - f32(0.16)) * f32(0.25) + f32(0.16)) / e if e > f32(0.16) else ONE
        c2 = att if t < g else rel
        g = f32((ONE - c2) * t + c2 * g)
        for c in range(ch):
            x[f + c] = clamp(x[f + c] * g * f32(1.35))


def emphasis(x, ch, rate, level):
    timbre(x, ch, rate, [0, -0.24, 0.16, 0.38][level])
    if level == 3:
        drc(x, ch, rate)
    gain = f32([0, 0.62, 1.18, 1.32][level])
    peak = max((abs(v) for v in x), default=f32(0.0))
    if gain > ONE and peak > TINY:
        gain = min(gain, f32(0.98) / peak)
    for i in range(len(x)):
        x[i] = clamp(x[i] * gain)


def breath(x, ch, rate_int):
    rate = f32(rate_int)
    gap = rate_int // 25
    n = rate_int * 7 // 20
    a1 = pole(350, rate)
    a2 = pole(5500, rate)
    x.extend([f32(0.0)] * (gap * ch))
    state = 2738958700
    lp1 = f32(0.0)
    lp2 = f32(0.0)
    for i in range(n):
        state = (state * 1664525 + 1013904223) % (1 << 32)
        u = f32(state >> 8) / f32(8388607.5) - ONE
        lp1 = f32(lp1 + (u - lp1) * (ONE - a1))
        lp2 = f32(lp2 + (u - lp2) * (ONE - a2))
        env = f32(np.power(max(f32(0.0), f32(np.sin(PI * f32(i) / f32(n)))), f32(1.4)))
        v = clamp((lp2 - lp1) * env * f32(0.14))
        x.extend([v] * ch)


def whisper_channel(x, rate):
    frames = len(x)
    i = np.arange(1024, dtype=f32)
    w = (f32(0.5) - f32(0.5) * np.cos(f32(2.0) * PI * i / f32(1023.0))).astype(f32)
    half = int(np.floor(f32(245760.0) / rate + f32(0.5)))
    half = min(max(half, 2), 32)
    f = (np.arange(513, dtype=f32) * rate / f32(1024.0)).astype(f32)
    tilt = f / (f + f32(120.0))
    bright = f32(0.82) + f32(0.38) * np.sqrt(f / (rate / f32(2.0)))
    state = 1297702388
    src = np.array(x, dtype=f32)
    padded = np.concatenate([np.zeros(512, dtype=f32), src, np.zeros(1024, dtype=f32)])
    out = np.zeros(frames + 1536, dtype=f32)
    wsum = np.zeros(frames + 1536, dtype=f32)
    inside = np.concatenate([np.zeros(512, dtype=bool), np.ones(frames, dtype=bool), np.zeros(1024, dtype=bool)])
    for p in range(0, frames + 1, 256):
        s = padded[p:p + 1024] * w
        spectrum = np.fft.rfft(s.astype(np.float64))
        re = spectrum.real.astype(f32)
        im = spectrum.imag.astype(f32)
        power = re * re + im * im
        energy = np.cumsum(power, dtype=f32)[-1]
        if energy <= f32(1e-8):
            continue
        log_mag = np.log(np.sqrt(power) + f32(1e-7))
        # The mean over k - K .. k + K, summed from the low bin up; adding 0 outside leaves each sum as it is.
        total = np.zeros(513, dtype=f32)
        for d in range(-half, half + 1):
            shifted = np.zeros(513, dtype=f32)
            lo, hi = max(0, -d), min(513, 513 - d)
            shifted[lo:hi] = log_mag[lo + d:hi + d]
            total = total + shifted
        k = np.arange(513)
        count = (np.minimum(512, k + half) - np.maximum(0, k - half) + 1).astype(f32)
        smooth = total / count
        target = np.maximum(f32(0.0), np.exp(smooth) - f32(1e-7)) * tilt * bright
        target_energy = np.cumsum(target * target, dtype=f32)[-1]
        gain = f32(0.0)
        if target_energy > f32(1e-8):
            gain = min(max(f32(np.sqrt(energy / target_energy)), f32(0.55)), f32(2.2))
        draws = []
        for _ in range(512):
            state = (state * 1664525 + 1013904223) % (1 << 32)
            draws.append(state >> 8)
        r = np.array(draws, dtype=f32) / f32(16777215.0)
        amp = gain * target
        phase = f32(2.0) * PI * r[:511]
        y_spec = np.zeros(513, dtype=np.complex128)
        y_spec[1:512] = (amp[1:512] * np.cos(phase)).astype(np.float64) + 1j * (amp[1:512] * np.sin(phase)).astype(np.float64)
        y_spec[512] = -amp[512] if r[511] < f32(0.5) else amp[512]
        y = (np.fft.irfft(y_spec, n=1024) * 1024.0).astype(f32)
        mask = inside[p:p + 1024]
        out[p:p + 1024] += np.where(mask, y / f32(1024.0) * w, f32(0.0))
        wsum[p:p + 1024] += np.where(mask, w * w, f32(0.0))
    out = out[512:512 + frames]
    wsum = wsum[512:512 + frames]
    return [clamp(f32(0.88) * out[j] / wsum[j]) if wsum[j] > TINY else f32(0.0) for j in range(frames)]


def whisper(x, ch, rate):
    frames = len(x) // ch
    if frames == 0:
        return
    for c in range(ch):
        channel = whisper_channel([x[i * ch + c] for i in range(frames)], rate)
        for i in range(frames):
            x[i * ch + c] = channel[i]


def apply(plan, samples, ch, rate_int):
    x = [f32(v) for v in samples]
    rate = f32(rate_int)
    if plan.get("soft"):
        soft(x, ch, rate)
    if plan.get("timbre") is not None:
        timbre(x, ch, rate, plan["timbre"])
    if plan.get("whisper"):
        whisper(x, ch, rate)
    if plan.get("drc"):
        drc(x, ch, rate)
    if plan.get("emphasis", 0):
        emphasis(x, ch, rate, plan["emphasis"])
    if plan.get("breath"):
        breath(x, ch, rate_int)
    return np.array(x, dtype="<f4")


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    samples = np.fromfile(spec["input"], dtype="<f4")
    for case in spec["cases"]:
        apply(case["plan"], samples, spec["channels"], spec["rate"]).tofile(case["output"])


if __name__ == "__main__":
    main()
