#!/usr/bin/env python3
"""Generated conversations with known speakers, for the diarization quality tests and benchmarks.

Each speaker is an espeak-ng voice far from the others in voice and pitch. Utterances are placed one after
another (or overlapping the previous one by 0.3 to 1.5 s with --overlaps); a speaker's own consecutive turns are
always more than 0.5 s apart, so they never merge. Faint seeded noise runs throughout. Writes a 16 kHz mono
16-bit WAV and the reference turns (one "start end speaker" line per utterance, seconds, edge silence trimmed).

  make_conversation.py --speakers 3 --seed 7 --seconds 120 [--overlaps] out.wav out.turns
"""
import argparse
import array
import math
import random
import struct
import subprocess
import sys
import tempfile
import wave

RATE = 16000
# Voice, pitch (0-99) and speed per speaker: male and female variants at far-apart pitches.
VOICES = [("en+m3", 20, 165), ("en+f4", 85, 175), ("en+m7", 55, 150), ("en+f2", 99, 185)]
WORDS = ("the a river morning table quiet number seven orange window paper garden market yellow listen "
         "before after under across simple distant careful gentle bright heavy small tomorrow evening").split()
SILENCE = 0.01  # below this (of full scale) a sample counts as edge silence


def speak(text, voice, pitch, speed):
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w", tmp.name, text],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(tmp.name, "rb") as w:
            rate, n = w.getframerate(), w.getnframes()
            raw = w.readframes(n)
    samples = [s / 32768.0 for s in struct.unpack("<%dh" % n, raw)]
    return resample(samples, rate)


def resample(samples, rate):
    if rate == RATE or not samples:
        return samples
    out_n = int(len(samples) * RATE / rate)
    step = rate / RATE
    out = []
    for i in range(out_n):
        x = i * step
        j = int(x)
        f = x - j
        a = samples[j]
        b = samples[j + 1] if j + 1 < len(samples) else a
        out.append(a + (b - a) * f)
    return out


def trim(samples):
    first = next((i for i, s in enumerate(samples) if abs(s) > SILENCE), None)
    if first is None:
        return []
    last = len(samples) - next(i for i, s in enumerate(reversed(samples)) if abs(s) > SILENCE)
    return samples[first:last]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speakers", type=int, default=2, choices=[2, 3, 4])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--seconds", type=float, default=60.0)
    p.add_argument("--turn-words", type=int, default=14, help="words per utterance (about 6 s)")
    p.add_argument("--overlaps", action="store_true")
    p.add_argument("wav")
    p.add_argument("turns")
    a = p.parse_args()
    rng = random.Random(a.seed)
    mix = array.array("d")  # 8 bytes a sample: an hour stays under 500 MB
    turns = []
    last_end = {}  # speaker -> end of its last utterance (s)
    at = 0.3
    previous = None
    while at < a.seconds:
        choices = [s for s in range(a.speakers) if s != previous]
        speaker = rng.choice(choices)
        voice, pitch, speed = VOICES[speaker]
        text = " ".join(rng.choice(WORDS) for _ in range(a.turn_words))
        audio = trim(speak(text, voice, pitch, speed))
        if not audio:
            continue
        start = at
        if a.overlaps and previous is not None and rng.random() < 0.5:
            start = max(0.0, at - rng.uniform(0.3, 1.5))
        start = max(start, last_end.get(speaker, -1.0) + 0.6)  # never merges with its own last turn
        begin = int(round(start * RATE))
        end = begin + len(audio)
        if len(mix) < end:
            mix.extend(array.array("d", bytes(8 * (end - len(mix)))))
        for i, s in enumerate(audio):
            mix[begin + i] += s
        turns.append((begin / RATE, end / RATE, speaker))
        last_end[speaker] = end / RATE
        previous = speaker
        at = end / RATE + rng.uniform(0.2, 0.6)
    noise = random.Random(a.seed * 7919 + 1)
    mix.extend(array.array("d", bytes(8 * int(0.3 * RATE))))
    pcm = array.array("h", (max(-32767, min(32767, int(round((s + noise.gauss(0.0, 0.002)) * 32767)))) for s in mix))
    if sys.byteorder != "little":
        pcm.byteswap()
    with wave.open(a.wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    with open(a.turns, "w") as f:
        for start, end, speaker in sorted(turns):
            f.write("%.4f %.4f %d\n" % (start, end, speaker))
    return 0


if __name__ == "__main__":
    sys.exit(main())
