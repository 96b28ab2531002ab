"""Builds a tiny test scene and saves it: an orthographic camera seeing one world unit per render
pixel, a checkered static background and, with --motion, a checkered card moving DX, DY render
pixels a frame (x right, y down). Emission shaders only, so a few samples give a clean image.
The scene's own settings are deliberately not the capture's (PNG output, motion blur on, half
resolution percentage, a lens shift), so that a capture must change and put them back.

blender -b --factory-startup -P make_scene.py -- OUT.blend [--size 64x36] [--motion DX,DY]
        [--animated-shift] [--samples 16] [--sensor-fit AUTO|HORIZONTAL|VERTICAL] [--perspective]
"""
import argparse
import sys
from pathlib import Path

import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tiny_scene  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--size", default="64x36")
    parser.add_argument("--motion")
    parser.add_argument("--animated-shift", action="store_true")
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--sensor-fit", default="AUTO")
    parser.add_argument("--perspective", action="store_true")
    args = parser.parse_args(sys.argv[sys.argv.index("--") + 1:])
    width, height = (int(v) for v in args.size.split("x"))

    scene = tiny_scene.new_scene(args.samples)
    scene.render.resolution_x, scene.render.resolution_y = 2 * width, 2 * height
    scene.render.resolution_percentage = 50
    scene.render.use_motion_blur = True
    scene.render.filepath = "//render/shot_"
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_depth = "8"
    scene.frame_start, scene.frame_end = 1, 4
    scene.frame_current = 2

    # The orthographic scale spans the fit dimension: one world unit per render pixel.
    camera_data = tiny_scene.add_camera(
        scene, {"AUTO": max(width, height), "HORIZONTAL": width, "VERTICAL": height}[args.sensor_fit], args.sensor_fit)
    camera_data.shift_x, camera_data.shift_y = 0.01, -0.02
    if args.perspective:
        # The same view through a lens: the fit dimension spans the background at 50 units.
        camera_data.type = "PERSP"
        camera_data.sensor_width = camera_data.sensor_height = 36
        camera_data.lens = 36 * 50 / camera_data.ortho_scale
    if args.animated_shift:
        for frame, value in ((1, 0.01), (4, 0.03)):
            camera_data.shift_x = value
            camera_data.keyframe_insert("shift_x", frame=frame)
        camera_data.keyframe_insert("lens", frame=1)
        camera_data.shift_x = 0.02

    tiny_scene.add_background(width, height, 0.2)
    if args.motion:
        dx, dy = (float(v) for v in args.motion.split(","))
        # Linear motion through every frame.
        tiny_scene.add_card(height * 0.5, 0.3,
                            [(frame, (-width * 0.2 + dx * frame, -height * 0.1 + dy * frame)) for frame in (0, 100)])
    view_layer = scene.view_layers[0]
    view_layer.use_pass_vector = False
    bpy.ops.wm.save_as_mainfile(filepath=args.out)


main()
