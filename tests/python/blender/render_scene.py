"""A tiny Blender scene rendered headless as a test fixture: a textured card moving over a
textured static background, seen by an orthographic camera, written as Blender's multilayer
OpenEXR (Combined and Vector passes, half colour) one file a frame.

blender -b --factory-startup -P render_scene.py -- --out DIR [--frames 3] [--size 64x36]
        [--motion DX,DY] [--no-vector]

DX, DY: the card's motion in render pixels per frame, x right and y down.
"""
import argparse
import sys
from pathlib import Path

import bpy

# The scene's parts, shared with the Blender tier's scenes.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "blender"))
import tiny_scene  # noqa: E402


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--size", default="64x36")
    parser.add_argument("--motion", default="2,1")
    parser.add_argument("--no-vector", action="store_true")
    return parser.parse_args(sys.argv[sys.argv.index("--") + 1:])


def main():
    args = arguments()
    width, height = (int(v) for v in args.size.split("x"))
    dx, dy = (float(v) for v in args.motion.split(","))
    scene = tiny_scene.new_scene(8)
    scene.render.resolution_x, scene.render.resolution_y = width, height
    scene.render.resolution_percentage = 100
    scene.render.use_motion_blur = False
    scene.render.film_transparent = False
    scene.frame_start, scene.frame_end = 1, args.frames

    # One world unit per render pixel: the orthographic scale spans the larger dimension.
    tiny_scene.add_camera(scene, max(width, height))
    tiny_scene.add_background(width, height, 0.15)
    keys = [(frame, (-width * 0.15 + dx * (frame - 1), dy * (frame - 1))) for frame in range(1, args.frames + 1)]
    tiny_scene.add_card(height * 0.6, 0.4, keys)

    view_layer = scene.view_layers[0]
    view_layer.use_pass_vector = not args.no_vector
    settings = scene.render.image_settings
    settings.file_format = "OPEN_EXR_MULTILAYER"
    settings.color_depth = "16"
    settings.exr_codec = "ZIP"
    scene.render.filepath = args.out.rstrip("/") + "/frame_####"
    bpy.ops.render.render(animation=True)


main()
