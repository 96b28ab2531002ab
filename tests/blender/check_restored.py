"""Runs the capture script inside Blender on the loaded scene, once to the end and once with
an injected render failure, and prints what differs in the scene afterwards.

blender -b SCENE.blend -P check_restored.py -- CAPTURE_SCRIPT OUT_DIR

Prints one line `RESULT {json}`: each run's exit status, the lens shift each render of the
successful run saw (in pixels of the jitter, beyond the scene's own shift at that frame), the
settings that differ from before it
(every property of the scene, its render, image and engine settings, its view layers and its
camera, and the camera's animation), and what the failed runs left in their folders.
"""
import importlib.util
import json
import os
import sys

import bpy

SIMPLE = {"BOOLEAN", "INT", "FLOAT", "STRING", "ENUM"}


def properties(struct, depth=0):
    """Every readable value of an RNA struct, nested structs included (IDs by name)."""
    values = {}
    for prop in struct.bl_rna.properties:
        name = prop.identifier
        if name == "rna_type":
            continue
        try:
            value = getattr(struct, name)
        except Exception:
            continue
        if prop.type in SIMPLE:
            if isinstance(value, set):
                value = sorted(value)
            elif hasattr(value, "__len__") and not isinstance(value, str):
                value = [round(v, 7) if isinstance(v, float) else v for v in value]
            elif isinstance(value, float):
                value = round(value, 7)
            values[name] = value
        elif prop.type == "POINTER" and value is not None:
            if isinstance(value, bpy.types.ID):
                values[name] = "ID:" + value.name
            elif depth < 3:
                values[name] = properties(value, depth + 1)
    return values


def animation(idblock):
    data = idblock.animation_data
    if data is None:
        return None
    action = data.action
    return {"action": action.name if action else None,
            "fcurves": [[c.data_path, c.array_index,
                         [[round(k.co[0], 5), round(k.co[1], 7), k.interpolation] for k in c.keyframe_points]]
                        for c in action.fcurves] if action else None}


def snapshot():
    scene = bpy.context.scene
    camera = scene.camera
    return {
        "scene": properties(scene, depth=3),
        "render": properties(scene.render),
        "cycles": properties(scene.cycles),
        "eevee": properties(scene.eevee),
        "view_layers": {layer.name: properties(layer) for layer in scene.view_layers},
        "camera": properties(camera.data),
        "camera_animation": animation(camera.data),
        "actions": sorted(a.name for a in bpy.data.actions),
        "cameras": sorted(c.name for c in bpy.data.cameras),
        # Every render makes Blender's "Render Result" image, which no .blend file keeps.
        "images": sorted(i.name for i in bpy.data.images if i.type != "RENDER_RESULT"),
    }


def differences(before, after, path=""):
    if isinstance(before, dict) and isinstance(after, dict):
        found = []
        for key in sorted(set(before) | set(after)):
            found += differences(before.get(key), after.get(key), f"{path}.{key}" if path else key)
        return found
    return [] if before == after else [f"{path}: {before!r} -> {after!r}"]


def listing(folder):
    if not os.path.isdir(folder):
        return None
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hash(f.read())
    return found


def main():
    capture_path, out = sys.argv[sys.argv.index("--") + 1:]
    spec = importlib.util.spec_from_file_location("taau_capture", capture_path)
    capture = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(capture)

    def run(folder, jitter="0.25,-0.25"):
        return capture.main(["blender", "--", "--out", folder, "--frames", "1:2", "--ground-truth",
                             "--samples", "2", "--size", "32x18", "--jitter", jitter])

    # The scene's own shift at frames 1 and 2, as Blender animates it.
    scene, camera = bpy.context.scene, bpy.context.scene.camera.data
    base, current = {}, scene.frame_current
    for frame in (1, 2):
        scene.frame_set(frame)
        base[frame] = [camera.shift_x, camera.shift_y]
    scene.frame_set(current)

    # The shift each render sees: the scene's plus the jitter (0.25, -0.25) over the width, 32,
    # then the scene's alone for the ground truth.
    render_still, shifts = capture.render_still, []

    def recording(scene, path):
        shifts.append([scene.frame_current, camera.shift_x - base[scene.frame_current][0],
                       camera.shift_y - base[scene.frame_current][1]])
        render_still(scene, path)

    capture.render_still = recording
    result = {}
    before = snapshot()
    result["ok_status"] = run(os.path.join(out, "ok"))
    result["ok_shifts"] = [[frame, round(x * 32, 5), round(y * 32, 5)] for frame, x, y in shifts]
    capture.render_still = render_still
    result["ok_differences"] = differences(before, snapshot())
    written = listing(os.path.join(out, "ok"))
    result["ok_files"] = sorted(written or [])

    # The second render (of two frames and their ground truth) fails.
    render_still, calls = capture.render_still, []

    def failing(scene, path):
        calls.append(path)
        if len(calls) == 2:
            raise RuntimeError("Error: injected render failure")
        render_still(scene, path)

    capture.render_still = failing
    for name in ("ok", "new"):
        calls.clear()
        before = snapshot()
        result[f"failed_{name}_status"] = run(os.path.join(out, name))
        result[f"failed_{name}_differences"] = differences(before, snapshot())
    capture.render_still = render_still

    # A move into place fails after the first frame has replaced its old file (other files: the
    # jitter differs).
    replace, moves = os.replace, []

    def failing_replace(source, target):
        moves.append(target)
        if len(moves) == 3:
            raise OSError(28, "No space left on device", target)
        replace(source, target)

    os.replace = failing_replace
    try:
        result["failed_commit_status"] = run(os.path.join(out, "ok"), "-0.25,0.25")
    finally:
        os.replace = replace
    result["ok_unchanged_by_failure"] = listing(os.path.join(out, "ok")) == written
    result["new_exists_after_failure"] = os.path.exists(os.path.join(out, "new"))
    print("RESULT " + json.dumps(result), flush=True)


main()
