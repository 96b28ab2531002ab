#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

The operators' byte layout is the one operator_fuzzer.cpp decodes: a header of four bytes (input
count selector, flags, platform faults, fault skip), then per TensorInfo a dtype selector, a
layout selector and four extents, each a selector byte with its payload. The readers' seeds are
files: small EXR images of every compression and layout (written by oiiotool, which must be on
PATH), capture manifests, and minimal ELF and PE images.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

F32, F16, I32 = 0, 1, 2          # dtype selectors
NCHW, NHWC = 0, 1                # layout selectors
COUNT2, COUNT0, COUNT1, COUNT3, COUNT_HUGE = 0, 4, 5, 6, 7

PREPARE_OWN_INPUTS, PREPARE_TWICE, NO_SLOTS, NO_DESCRIPTORS, CREATE_AFTER_REPORT = 0x01, 0x02, 0x04, 0x08, 0x40
COMPILE_FAILS, COMPILE_MESSAGES, SERIALIZE_FAILS, ROOT_SIGNATURE_FAILS, PIPELINE_FAILS, TEXTURE_FAILS, OUT_OF_MEMORY = (
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40)


def dispatches(n):
    return (n & 3) << 4


def dim(value):
    if value <= 3:
        return bytes([value])
    if value == 0xFFFFFFFF:
        return bytes([6])
    if value <= 0xFF:
        return bytes([4, value])
    if value <= 0xFFFF:
        return bytes([5]) + struct.pack("<H", value)
    return bytes([7]) + struct.pack("<I", value)


def tensor(dtype, layout, dims, raw_dtype=None, raw_layout=None):
    out = bytes([3]) + struct.pack("<i", raw_dtype) if raw_dtype is not None else bytes([dtype])
    out += bytes([2]) + struct.pack("<i", raw_layout) if raw_layout is not None else bytes([layout])
    for d in dims:
        out += dim(d)
    return out


def header(count=COUNT2, flags=dispatches(1), faults=0, skip=0):
    return bytes([count, flags, faults, skip])


def reproject_seeds():
    hist, vel = (1, 3, 8, 16), (1, 2, 4, 8)
    return {
        "valid_f32": header() + tensor(F32, NCHW, hist) + tensor(F32, NCHW, vel),
        "valid_f16_twice": header(flags=dispatches(2) | PREPARE_TWICE) + tensor(F16, NCHW, hist) + tensor(F16, NCHW, vel),
        "nhwc": header() + tensor(F16, NHWC, (1, 8, 16, 3)) + tensor(F16, NHWC, (1, 4, 8, 2)),
        "bad_channels": header() + tensor(F32, NCHW, (1, 4, 8, 16)) + tensor(F32, NCHW, vel),
        "odd_size": header() + tensor(F32, NCHW, (1, 3, 1081, 1920)) + tensor(F32, NCHW, (1, 2, 540, 960)),
        "max_extents": header() + tensor(F32, NCHW, (1, 3, 0xFFFFFFFE, 2)) + tensor(F32, NCHW, (1, 2, 0x7FFFFFFF, 1)),
        "all_max": header() + tensor(F32, NCHW, (0xFFFFFFFF,) * 4) + tensor(F32, NCHW, (0xFFFFFFFF,) * 4),
        "zero": header() + tensor(F32, NCHW, (0, 3, 0, 0)) + tensor(F32, NCHW, (0, 2, 0, 0)),
        "mixed_types": header(flags=dispatches(1) | CREATE_AFTER_REPORT) + tensor(F32, NCHW, hist) + tensor(F16, NCHW, vel),
        "int32": header(flags=dispatches(1) | CREATE_AFTER_REPORT) + tensor(I32, NCHW, hist) + tensor(I32, NCHW, vel),
        "count1": header(count=COUNT1) + tensor(F32, NCHW, hist),
        "count3": header(count=COUNT3) + tensor(F32, NCHW, hist) + tensor(F32, NCHW, vel) + tensor(F32, NCHW, vel),
        "count_huge": header(count=COUNT_HUGE) + tensor(F32, NCHW, hist) + tensor(F32, NCHW, vel),
        "resized_prepare": header(flags=dispatches(1) | PREPARE_OWN_INPUTS) + tensor(F32, NCHW, hist)
        + tensor(F32, NCHW, vel) + tensor(F32, NCHW, (1, 3, 16, 32)) + tensor(F32, NCHW, (1, 2, 8, 16)),
        "texture_fails": header(faults=TEXTURE_FAILS | OUT_OF_MEMORY) + tensor(F32, NCHW, hist) + tensor(F32, NCHW, vel),
        "second_compile_fails": header(faults=COMPILE_FAILS | COMPILE_MESSAGES, skip=1)
        + tensor(F32, NCHW, hist) + tensor(F32, NCHW, vel),
        "second_pipeline_fails": header(flags=dispatches(2) | PREPARE_TWICE, faults=PIPELINE_FAILS, skip=1)
        + tensor(F16, NCHW, hist) + tensor(F16, NCHW, vel),
        "no_slots": header(flags=dispatches(1) | NO_SLOTS) + tensor(F32, NCHW, hist) + tensor(F32, NCHW, vel),
    }


def colour_seeds(doubles):
    color, jitter = (1, 3, 6, 10), (1, 2, 1, 1)
    seeds = {
        "valid_f32": header() + tensor(F32, NCHW, color) + tensor(F32, NCHW, jitter),
        "valid_f16_twice": header(flags=dispatches(3) | PREPARE_TWICE) + tensor(F16, NCHW, color) + tensor(F16, NCHW, jitter),
        "nhwc": header() + tensor(F32, NHWC, (1, 6, 10, 3)) + tensor(F32, NHWC, jitter),
        "unknown_layout": header() + tensor(F32, None, color, raw_layout=7) + tensor(F32, NCHW, jitter),
        "jitter_any_type": header() + tensor(F16, NCHW, color) + tensor(None, None, (0, 0, 0, 0), raw_dtype=-1, raw_layout=0),
        "max_extents": header() + tensor(F32, NCHW, (1, 1, 0xFFFFFFFF, 1)) + tensor(F32, NCHW, jitter),
        "large_plane": header() + tensor(F32, NCHW, (1, 3, 0x10000, 0x10000)) + tensor(F32, NCHW, jitter),
        "all_max": header() + tensor(F16, NCHW, (0xFFFFFFFF,) * 4) + tensor(F16, NCHW, (0xFFFFFFFF,) * 4),
        "zero": header() + tensor(F32, NCHW, (0, 0, 0, 0)) + tensor(F32, NCHW, jitter),
        "int32": header(flags=dispatches(1) | CREATE_AFTER_REPORT) + tensor(I32, NCHW, color) + tensor(I32, NCHW, jitter),
        "dtype_102": header(flags=dispatches(1) | CREATE_AFTER_REPORT)
        + tensor(None, NCHW, color, raw_dtype=102) + tensor(F32, NCHW, jitter),
        "count0": header(count=COUNT0),
        "count3": header(count=COUNT3) + tensor(F32, NCHW, color) + tensor(F32, NCHW, jitter) + tensor(F32, NCHW, jitter),
        "compile_fails": header(faults=COMPILE_FAILS | COMPILE_MESSAGES) + tensor(F32, NCHW, color) + tensor(F32, NCHW, jitter),
        "serialize_fails": header(flags=dispatches(1) | PREPARE_TWICE, faults=SERIALIZE_FAILS)
        + tensor(F32, NCHW, color) + tensor(F32, NCHW, jitter),
        "root_signature_oom": header(faults=ROOT_SIGNATURE_FAILS | OUT_OF_MEMORY)
        + tensor(F32, NCHW, color) + tensor(F32, NCHW, jitter),
        "no_descriptors": header(flags=dispatches(2) | NO_DESCRIPTORS) + tensor(F32, NCHW, color) + tensor(F32, NCHW, jitter),
        "prepare_other_dims": header(flags=dispatches(1) | PREPARE_OWN_INPUTS) + tensor(F32, NCHW, color)
        + tensor(F32, NCHW, jitter) + tensor(F32, NCHW, (1, 3, 0xFFFFFFFF, 0xFFFFFFFF)) + tensor(F32, NCHW, jitter),
    }
    if doubles:
        seeds["doubling_overflows"] = header() + tensor(F32, NCHW, (1, 3, 0x80000000, 1)) + tensor(F32, NCHW, jitter)
    return seeds


def exr_seeds():
    pattern = ["--pattern", "fill:topleft=0.1,0.2,0.3,1:bottomright=0.7,0,1,0"]
    layouts = {
        "none_half_rgba": ["6x4", "4", "-d", "half", "--compression", "none"],
        "rle_float_rgb": ["5x3", "3", "-d", "float", "--compression", "rle"],
        "zips_half": ["5x3", "3", "-d", "half", "--compression", "zips"],
        "zip_half_rgba": ["6x18", "4", "-d", "half", "--compression", "zip"],
        "piz_half": ["6x4", "3", "-d", "half", "--compression", "piz"],
        "pxr24_float": ["4x4", "3", "-d", "float", "--compression", "pxr24"],
        "b44_half": ["8x8", "4", "-d", "half", "--compression", "b44"],
        "b44a_half": ["8x8", "3", "-d", "half", "--compression", "b44a"],
        "dwaa_half": ["8x4", "3", "-d", "half", "--compression", "dwaa"],
        "dwab_half": ["8x4", "3", "-d", "half", "--compression", "dwab"],
        "tiled_half": ["9x7", "4", "-d", "half", "--tile", "4", "4", "--compression", "zip"],
        "window_offset": ["5x3", "4", "-d", "float", "--origin", "-3+2", "--fullsize", "4x4+0+0", "--compression", "none"],
        "layers": ["4x2", "3", "-d", "half", "--chnames", "diffuse.R,diffuse.G,diffuse.B", "--compression", "none"],
    }
    seeds = {}
    with tempfile.TemporaryDirectory() as scratch:
        for name, args in layouts.items():
            path = os.path.join(scratch, name + ".exr")
            subprocess.run(["oiiotool", *pattern, *args, "-o", path], check=True, capture_output=True)
            with open(path, "rb") as f:
                seeds[name] = f.read()
    return seeds


def manifest_seeds():
    frame = {"color": "c0.exr", "velocity": "v0.exr", "jitter": [0.25, -0.125]}
    manifests = {
        "minimal": {"frames": [frame]},
        "every_key": {"name": "street", "channels": "R,G,B,A", "velocity_channels": ["motion.X", "motion.Y"],
                      "velocity_scale": [-960, 540],
                      "frames": [frame, dict(frame, color="/abs/c1.npy", history="h1.npy")]},
        "channel_list": {"channels": ["R", "G", "B"], "frames": [frame]},
        "unknown_key": {"frames": [dict(frame, speed=3)]},
        "bad_jitter": {"frames": [dict(frame, jitter=[1, 2, 3])]},
    }
    seeds = {name: json.dumps(m).encode() for name, m in manifests.items()}
    seeds["not_json"] = b'{"frames": [{"color": '
    seeds["number_overflow"] = b'{"frames": [{"color": "c", "velocity": "v", "jitter": [1e999, 0]}]}'
    return seeds


def library_seeds():
    def put(image, offset, value, size):
        image[offset:offset + size] = value.to_bytes(size, "little")

    elf = bytearray(368)
    elf[:4] = b"\x7fELF"
    elf[4], elf[5] = 2, 1  # 64-bit, little-endian
    put(elf, 32, 64, 8)  # e_phoff
    put(elf, 40, 240, 8)  # e_shoff
    put(elf, 54, 56, 2)  # e_phentsize
    put(elf, 56, 1, 2)  # e_phnum
    put(elf, 58, 64, 2)  # e_shentsize
    put(elf, 60, 2, 2)  # e_shnum
    put(elf, 64 + 8, 0, 8)  # segment 0: p_offset
    put(elf, 64 + 32, 200, 8)  # p_filesz
    put(elf, 304 + 24, 100, 8)  # section 1: sh_offset
    put(elf, 304 + 32, 40, 8)  # sh_size
    pe = bytearray(300)
    pe[:2] = b"MZ"
    put(pe, 0x3C, 64, 4)
    pe[64:68] = b"PE\0\0"
    put(pe, 64 + 6, 1, 2)  # NumberOfSections
    put(pe, 64 + 20, 64, 2)  # SizeOfOptionalHeader
    put(pe, 88 + 60, 200, 4)  # SizeOfHeaders
    put(pe, 152 + 16, 100, 4)  # SizeOfRawData
    put(pe, 152 + 20, 200, 4)  # PointerToRawData
    return {"elf": bytes(elf), "pe": bytes(pe), "elf_truncated": bytes(elf[:300]), "neither": b"x" * 10}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    corpora = {"reproject_history": reproject_seeds(), "unjitter_color": colour_seeds(False),
               "upsample": colour_seeds(True), "exr": exr_seeds(), "manifest": manifest_seeds(),
               "library_file": library_seeds()}
    for op, seeds in corpora.items():
        folder = os.path.join(root, op)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
