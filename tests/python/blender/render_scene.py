"""A tiny Blender scene rendered headless as a test fixture: a textured card moving over a
textured static background, seen by an orthographic camera, written as Blender's multilayer
OpenEXR (Combined and Vector passes, half colour) one file a frame.

blender -b --factory-startup -P render_scene.py -- --out DIR [--frames 3] [--size 64x36]
        [--motion DX,DY] [--no-vector]

DX, DY: the card's motion in render pixels per frame, x right and y down.
"""
import argparse
import sys

import bpy


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--size", default="64x36")
    parser.add_argument("--motion", default="2,1")
    parser.add_argument("--no-vector", action="store_true")
    return parser.parse_args(sys.argv[sys.argv.index("--") + 1:])


def textured(name, scale, colour):
    material = bpy.data.materials.new(name)
    material.use_nodes = True
    nodes, links = material.node_tree.nodes, material.node_tree.links
    nodes.clear()
    coords = nodes.new("ShaderNodeTexCoord")
    noise = nodes.new("ShaderNodeTexChecker")
    noise.inputs["Scale"].default_value = scale
    noise.inputs["Color1"].default_value = colour
    noise.inputs["Color2"].default_value = (0.05, 0.05, 0.05, 1)
    emission = nodes.new("ShaderNodeEmission")
    output = nodes.new("ShaderNodeOutputMaterial")
    links.new(coords.outputs["Object"], noise.inputs["Vector"])
    links.new(noise.outputs["Color"], emission.inputs["Color"])
    links.new(emission.outputs["Emission"], output.inputs["Surface"])
    return material


def main():
    args = arguments()
    width, height = (int(v) for v in args.size.split("x"))
    dx, dy = (float(v) for v in args.motion.split(","))
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = 8
    scene.cycles.use_denoising = False
    scene.render.resolution_x, scene.render.resolution_y = width, height
    scene.render.resolution_percentage = 100
    scene.render.use_motion_blur = False
    scene.render.film_transparent = False
    scene.frame_start, scene.frame_end = 1, args.frames

    # One world unit per render pixel: the orthographic scale spans the larger dimension.
    camera_data = bpy.data.cameras.new("camera")
    camera_data.type = "ORTHO"
    camera_data.ortho_scale = max(width, height)
    camera = bpy.data.objects.new("camera", camera_data)
    camera.location = (0, 0, 50)
    scene.collection.objects.link(camera)
    scene.camera = camera

    bpy.ops.mesh.primitive_plane_add(size=4 * max(width, height), location=(0, 0, 0))
    bpy.context.object.data.materials.append(textured("background", 0.15, (0.9, 0.6, 0.2, 1)))
    bpy.ops.mesh.primitive_plane_add(size=height * 0.6, location=(0, 0, 1))
    card = bpy.context.object
    card.data.materials.append(textured("card", 0.4, (0.2, 0.5, 1.0, 1)))
    # y down in the image is -y in the world.
    for frame in range(1, args.frames + 1):
        card.location = (-width * 0.15 + dx * (frame - 1), -dy * (frame - 1), 1)
        card.keyframe_insert("location", frame=frame)
    for curve in card.animation_data.action.fcurves:
        for key in curve.keyframe_points:
            key.interpolation = "LINEAR"

    view_layer = scene.view_layers[0]
    view_layer.use_pass_vector = not args.no_vector
    settings = scene.render.image_settings
    settings.file_format = "OPEN_EXR_MULTILAYER"
    settings.color_depth = "16"
    settings.exr_codec = "ZIP"
    scene.render.filepath = args.out.rstrip("/") + "/frame_####"
    bpy.ops.render.render(animation=True)


main()
