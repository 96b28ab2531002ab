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

import bpy


def textured(name, scale, colour):
    material = bpy.data.materials.new(name)
    material.use_nodes = True
    nodes, links = material.node_tree.nodes, material.node_tree.links
    nodes.clear()
    coords = nodes.new("ShaderNodeTexCoord")
    checker = nodes.new("ShaderNodeTexChecker")
    checker.inputs["Scale"].default_value = scale
    checker.inputs["Color1"].default_value = colour
    checker.inputs["Color2"].default_value = (0.05, 0.05, 0.05, 1)
    emission = nodes.new("ShaderNodeEmission")
    output = nodes.new("ShaderNodeOutputMaterial")
    links.new(coords.outputs["Object"], checker.inputs["Vector"])
    links.new(checker.outputs["Color"], emission.inputs["Color"])
    links.new(emission.outputs["Emission"], output.inputs["Surface"])
    return material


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

    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = args.samples
    scene.cycles.use_denoising = False
    scene.render.resolution_x, scene.render.resolution_y = 2 * width, 2 * height
    scene.render.resolution_percentage = 50
    scene.render.use_motion_blur = True
    scene.render.filepath = "//render/shot_"
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_depth = "8"
    scene.frame_start, scene.frame_end = 1, 4
    scene.frame_current = 2

    camera_data = bpy.data.cameras.new("camera")
    camera_data.type = "ORTHO"
    camera_data.sensor_fit = args.sensor_fit
    # The orthographic scale spans the fit dimension: one world unit per render pixel.
    camera_data.ortho_scale = {"AUTO": max(width, height), "HORIZONTAL": width, "VERTICAL": height}[args.sensor_fit]
    camera_data.shift_x, camera_data.shift_y = 0.01, -0.02
    if args.perspective:
        # The same view through a lens: the fit dimension spans the background at 50 units.
        camera_data.type = "PERSP"
        camera_data.sensor_width = camera_data.sensor_height = 36
        camera_data.lens = 36 * 50 / camera_data.ortho_scale
    camera = bpy.data.objects.new("camera", camera_data)
    camera.location = (0, 0, 50)
    scene.collection.objects.link(camera)
    scene.camera = camera
    if args.animated_shift:
        for frame, value in ((1, 0.01), (4, 0.03)):
            camera_data.shift_x = value
            camera_data.keyframe_insert("shift_x", frame=frame)
        camera_data.keyframe_insert("lens", frame=1)
        camera_data.shift_x = 0.02

    bpy.ops.mesh.primitive_plane_add(size=4 * max(width, height), location=(0, 0, 0))
    bpy.context.object.data.materials.append(textured("background", 0.2, (0.9, 0.6, 0.2, 1)))
    if args.motion:
        dx, dy = (float(v) for v in args.motion.split(","))
        bpy.ops.mesh.primitive_plane_add(size=height * 0.5, location=(0, 0, 1))
        card = bpy.context.object
        card.data.materials.append(textured("card", 0.3, (0.2, 0.5, 1.0, 1)))
        # Linear motion through every frame; y down in the image is -y in the world.
        for frame in (0, 100):
            card.location = (-width * 0.2 + dx * frame, height * 0.1 - dy * frame, 1)
            card.keyframe_insert("location", frame=frame)
        for curve in card.animation_data.action.fcurves:
            for key in curve.keyframe_points:
                key.interpolation = "LINEAR"
    view_layer = scene.view_layers[0]
    view_layer.use_pass_vector = False
    bpy.ops.wm.save_as_mainfile(filepath=args.out)


main()
