"""The parts of the tiny test scenes, for scripts that Blender runs headless: a Cycles scene on
the CPU with emission shaders only (a few samples give a clean image), an orthographic camera
seeing one world unit per render pixel from 50 units above, a checkered static background and a
checkered card moving linearly between keyframes (x right, y down in the image).
"""
import bpy


def new_scene(samples):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = samples
    scene.cycles.use_denoising = False
    return scene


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


def add_camera(scene, ortho_scale, sensor_fit="AUTO"):
    """The orthographic camera; ortho_scale spans the fit dimension in world units (render pixels)."""
    camera_data = bpy.data.cameras.new("camera")
    camera_data.type = "ORTHO"
    camera_data.sensor_fit = sensor_fit
    camera_data.ortho_scale = ortho_scale
    camera = bpy.data.objects.new("camera", camera_data)
    camera.location = (0, 0, 50)
    scene.collection.objects.link(camera)
    scene.camera = camera
    return camera_data


def add_background(width, height, scale):
    bpy.ops.mesh.primitive_plane_add(size=4 * max(width, height), location=(0, 0, 0))
    bpy.context.object.data.materials.append(textured("background", scale, (0.9, 0.6, 0.2, 1)))


def add_card(size, scale, keys):
    """A card above the background at the image positions keys gives: [(frame, (x, y)), ...] in
    render pixels from the centre, x right and y down, with linear motion between them."""
    bpy.ops.mesh.primitive_plane_add(size=size, location=(0, 0, 1))
    card = bpy.context.object
    card.data.materials.append(textured("card", scale, (0.2, 0.5, 1.0, 1)))
    for frame, (x, y) in keys:
        # y down in the image is -y in the world.
        card.location = (x, -y, 1)
        card.keyframe_insert("location", frame=frame)
    for curve in card.animation_data.action.fcurves:
        for key in curve.keyframe_points:
            key.interpolation = "LINEAR"
    return card
