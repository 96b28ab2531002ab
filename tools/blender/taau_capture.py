"""Captures a Blender scene for `taau sequence`: each frame rendered with a sub-pixel camera
jitter, as multilayer OpenEXR with the Combined (half) and Vector passes, plus the manifest.

    blender -b scene.blend -P tools/blender/taau_capture.py -- --out DIR [options]

The jitter goes through the camera's lens shift, keyed per frame with constant interpolation:
shift is in units of the camera's fit dimension (the larger one for sensor fit Auto), +shift_x
moves the content left and +shift_y moves it down, so a jitter (jx, jy) in render pixels, y
down, is shift_x -= jx / fit, shift_y += jy / fit. Blender's Vector pass does not include the
jitter; its X, Y are the previous position minus the current one, y up, hence velocity_scale
[-1, 1]. Motion blur is off while capturing (the Vector pass needs it off).

The scene is left as it was: every setting the capture changes (output format and path, size,
samples, passes, motion blur, compositing, the camera's shift and its animation, the current
frame) is put back afterwards, also when the capture fails. The .blend file is never saved.
Files are rendered into a hidden folder in DIR and moved into place once all are rendered, the
manifest last; a failed capture leaves DIR as it was.
"""
import argparse
import json
import math
import os
import shutil
import struct
import sys

import bpy

PROG = "taau_capture"
MANIFEST = "manifest.json"
GROUND_TRUTH = "ground_truth"
# Blender's Vector pass (previous minus current, y up) in the operators' convention (current
# minus previous, y down).
VELOCITY_SCALE = [-1, 1]
MAX_FRAME = 999999999


class CaptureError(Exception):
    """A failure the user can act on; main prints it and exits with status 1."""


class UsageError(Exception):
    """A bad command line; main prints it with the usage and exits with status 2."""


def radical_inverse(index, base):
    result, factor = 0.0, 1.0
    while index > 0:
        factor /= base
        result += factor * (index % base)
        index //= base
    return result


def halton_jitter(phases):
    """Halton (2, 3) points 1..phases, centred on the pixel: offsets in [-0.5, 0.5)."""
    return [(radical_inverse(i, 2) - 0.5, radical_inverse(i, 3) - 0.5) for i in range(1, phases + 1)]


def parse_jitter(text, phases):
    if text == "halton":
        return halton_jitter(phases)
    if text == "none":
        return [(0.0, 0.0)]
    jitters = []
    for item in text.split(";"):
        parts = item.split(",")
        try:
            pair = tuple(float(p) for p in parts)
        except ValueError:
            pair = ()
        if len(pair) != 2 or not all(math.isfinite(v) for v in pair):
            raise UsageError(f"--jitter: expected halton, none or X,Y[;X,Y...] of finite numbers, got {item!r}")
        jitters.append(pair)
    return jitters


def parse_size(text):
    parts = text.lower().split("x")
    if len(parts) == 2 and all(p.isdigit() for p in parts):
        width, height = int(parts[0]), int(parts[1])
        if 1 <= width <= 32768 and 1 <= height <= 32768:
            return width, height
    raise UsageError(f"--size: expected WxH with W and H from 1 to 32768 (the ground truth doubles them), got {text!r}")


def parse_frames(text):
    parts = text.split(":")
    if 1 <= len(parts) <= 2 and all(p.isdigit() for p in parts):
        first, last = int(parts[0]), int(parts[-1])
        if first <= last <= MAX_FRAME:
            return first, last
    raise UsageError(f"--frames: expected FIRST:LAST (or one frame), whole numbers from 0 to {MAX_FRAME} "
                     f"with FIRST <= LAST, got {text!r}")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parser():
    p = Parser(prog=PROG, description="Render a jittered capture of the scene for taau sequence.",
               usage="blender -b scene.blend -P taau_capture.py -- --out DIR [options]")
    p.add_argument("--out", required=True, help="folder for frame_NNNN.exr, manifest.json and ground_truth/")
    p.add_argument("--frames", help="Blender frames FIRST:LAST (default: the scene's frame range)")
    p.add_argument("--size", help="render size WxH (default: the scene's resolution at its percentage)")
    p.add_argument("--samples", type=int, help="render samples (default: the scene's)")
    p.add_argument("--jitter", default="halton",
                   help="halton (Halton 2,3, the default), none, or X,Y;X,Y;... in render pixels, y down, "
                        "used in turn")
    p.add_argument("--jitter-phases", type=int, default=16, help="length of the Halton cycle (default 16)")
    p.add_argument("--ground-truth", action="store_true",
                   help="also render each frame at twice the size without jitter into DIR/ground_truth/")
    p.add_argument("--view-layer", help="the view layer to render (default: the first one in use)")
    p.add_argument("--name", help="the sequence's name in the manifest (default: DIR's name)")
    return p


def script_arguments(argv):
    if "--" not in argv:
        raise UsageError("no options: give them after --, as in "
                         "blender -b scene.blend -P taau_capture.py -- --out DIR")
    arguments, given = [], iter(argv[argv.index("--") + 1:])
    for argument in given:
        # A jitter list may start with a minus sign, which argparse would take for an option.
        if argument == "--jitter":
            argument = "--jitter=" + next(given, "")
        arguments.append(argument)
    return arguments


def check_options(args, scene):
    """Everything the command line says, checked against the scene before anything changes."""
    if args.samples is not None and args.samples < 1:
        raise UsageError(f"--samples: expected at least 1, got {args.samples}")
    if not 1 <= args.jitter_phases <= 4096:
        raise UsageError(f"--jitter-phases: expected 1 to 4096, got {args.jitter_phases}")
    args.jitters = parse_jitter(args.jitter, args.jitter_phases)
    args.size = parse_size(args.size) if args.size else None
    args.frames = parse_frames(args.frames) if args.frames else (scene.frame_start, scene.frame_end)
    if args.frames[0] < 0:
        raise UsageError(f"the scene's frames start at {args.frames[0]}; give --frames with frames from 0")
    if not args.out:
        raise UsageError("--out is empty; it must name the folder to write into")
    args.out = os.path.abspath(args.out)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise UsageError(f"--out {args.out}: exists and is not a folder")
    if args.view_layer is not None and args.view_layer not in scene.view_layers:
        names = ", ".join(layer.name for layer in scene.view_layers)
        raise UsageError(f"--view-layer {args.view_layer!r}: the scene has no such view layer (it has {names})")


def render_size(scene, size):
    if size:
        return size
    percent = scene.render.resolution_percentage / 100
    return max(1, int(scene.render.resolution_x * percent)), max(1, int(scene.render.resolution_y * percent))


def fit_dimension(camera_data, width, height):
    """The dimension the lens shift is measured in, in pixels."""
    if camera_data.sensor_fit == "HORIZONTAL":
        return width
    if camera_data.sensor_fit == "VERTICAL":
        return height
    return max(width, height)


def check_scene(scene):
    camera = scene.camera
    if camera is None or camera.type != "CAMERA":
        raise CaptureError(f"scene {scene.name!r} has no camera (scene.camera)")
    if camera.data.type == "PANO":
        raise CaptureError(f"camera {camera.name!r} is panoramic; the jitter needs a perspective or "
                           "orthographic camera")
    if scene.render.pixel_aspect_x != scene.render.pixel_aspect_y:
        raise CaptureError("the render's pixel aspect is not 1:1 "
                           f"({scene.render.pixel_aspect_x:g}:{scene.render.pixel_aspect_y:g}); "
                           "the jitter needs square pixels")
    animation = camera.data.animation_data
    if animation is not None:
        for driver in animation.drivers:
            if driver.data_path == "shift_x" or driver.data_path == "shift_y":
                raise CaptureError(f"camera {camera.data.name!r}: its {driver.data_path} has a driver; "
                                   "the capture keys the shift per frame")
    return camera


class Changes:
    """Settings changed for the capture, put back in the order they were first changed (a
    format before its colour depth), each one whatever happens to the others."""

    def __init__(self):
        self._saved = []
        self._seen = set()

    def save(self, owner, *names):
        """Keeps the values of names before any of them changes (a format change coerces its
        colour depth, so both are kept before either is set)."""
        for name in names:
            key = (owner.as_pointer(), name)
            if hasattr(owner, name) and key not in self._seen:
                self._seen.add(key)
                self._saved.append((owner, name, getattr(owner, name)))

    def set(self, owner, name, value):
        self.save(owner, name)
        setattr(owner, name, value)

    def restore(self):
        failures = []
        for owner, name, value in self._saved:
            try:
                setattr(owner, name, value)
            except Exception as e:  # keep restoring the rest
                failures.append(f"{name}: {e}")
        return failures


class JitterKeys:
    """The camera's shift keyed per frame with constant interpolation, in an action of its own
    (a copy of the camera's action, if it has one, so that its other animation still plays)."""

    def __init__(self, camera_data):
        self.data = camera_data
        self.had_animation = camera_data.animation_data is not None
        self.original_action = camera_data.animation_data.action if self.had_animation else None
        self.static_shift = (camera_data.shift_x, camera_data.shift_y)
        self.action = None

    def base_shift(self, frame):
        """The shift the scene itself has at a frame (its animation, else its value)."""
        shift = list(self.static_shift)
        if self.original_action is not None:
            for curve in self.original_action.fcurves:
                if curve.data_path in ("shift_x", "shift_y") and curve.array_index == 0:
                    shift[curve.data_path == "shift_y"] = curve.evaluate(frame)
        return shift

    def key(self, shifts):
        """shifts: {frame: (shift_x, shift_y)}."""
        if self.action is None:
            self.action = (self.original_action.copy() if self.original_action is not None
                           else bpy.data.actions.new("taau_capture_jitter"))
            self.action.name = "taau_capture_jitter"
            if self.data.animation_data is None:
                self.data.animation_data_create()
            self.data.animation_data.action = self.action
        for curve in [c for c in self.action.fcurves if c.data_path in ("shift_x", "shift_y")]:
            self.action.fcurves.remove(curve)
        for axis, path in enumerate(("shift_x", "shift_y")):
            curve = self.action.fcurves.new(path, index=0)
            curve.keyframe_points.add(len(shifts))
            for point, (frame, shift) in zip(curve.keyframe_points, sorted(shifts.items())):
                point.co = (frame, shift[axis])
                point.interpolation = "CONSTANT"
            curve.update()

    def restore(self):
        if self.action is None:
            return
        if self.had_animation:
            self.data.animation_data.action = self.original_action
        else:
            self.data.animation_data_clear()
        bpy.data.actions.remove(self.action)
        self.action = None
        self.data.shift_x, self.data.shift_y = self.static_shift


def as_float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def exr_channels(path):
    """The channel names and pixel types (0 UINT, 1 HALF, 2 FLOAT) of a scan-line or tiled
    OpenEXR file's header."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    if data[:4] != b"\x76\x2f\x31\x01":
        raise CaptureError(f"{path}: Blender wrote no OpenEXR file")
    pos = 8
    while pos < len(data) and data[pos] != 0:
        name_end = data.index(b"\0", pos)
        type_end = data.index(b"\0", name_end + 1)
        size = struct.unpack_from("<i", data, type_end + 1)[0]
        value = data[type_end + 5:type_end + 5 + size]
        if data[pos:name_end] == b"channels":
            channels, at = {}, 0
            while value[at] != 0:
                end = value.index(b"\0", at)
                channels[value[at:end].decode()] = struct.unpack_from("<i", value, end + 1)[0]
                at = end + 17
            return channels
        pos = type_end + 5 + size
    raise CaptureError(f"{path}: its header has no channel list")


def render_still(scene, path):
    """Renders the current frame to path (the render settings say the format)."""
    scene.render.filepath = path
    result = bpy.ops.render.render(write_still=True)
    if "FINISHED" not in result or not os.path.isfile(path):
        # Ctrl-C (SIGINT) stops a render this way too.
        raise CaptureError(f"frame {scene.frame_current}: Blender rendered no file "
                           "(the render was stopped or failed)")


def check_passes(path, layer, frame):
    channels = exr_channels(path)
    colour = [f"{layer}.Combined.{c}" for c in "RGBA"]
    vector = [f"{layer}.Vector.{c}" for c in "XY"]
    missing = [c for c in colour + vector if c not in channels]
    if missing:
        raise CaptureError(f"frame {frame}: the render has no {', '.join(missing)} (render engine "
                           f"{bpy.context.scene.render.engine}; the Vector pass needs Cycles)")
    return colour, vector


def frame_file(frame):
    return f"frame_{frame:04d}.exr"


def capture(args, scene, changes, keys, partial):
    render = scene.render
    layer = scene.view_layers[args.view_layer] if args.view_layer else next(
        (l for l in scene.view_layers if l.use), scene.view_layers[0])
    width, height = render_size(scene, args.size)
    fit = fit_dimension(scene.camera.data, width, height)
    frames = list(range(args.frames[0], args.frames[1] + 1))

    changes.set(render, "use_motion_blur", False)
    changes.set(render, "use_compositing", False)
    changes.set(render, "use_sequencer", False)
    changes.set(render, "use_file_extension", False)
    changes.set(render, "filepath", render.filepath)
    settings = render.image_settings
    changes.save(settings, "file_format", "color_mode", "color_depth", "exr_codec", "compression", "quality",
                 "use_preview", "use_zbuffer")
    changes.set(settings, "file_format", "OPEN_EXR_MULTILAYER")
    changes.set(settings, "color_depth", "16")
    changes.set(settings, "exr_codec", "ZIP")
    for other in scene.view_layers:
        changes.set(other, "use", other == layer)
    changes.set(layer, "use_pass_combined", True)
    changes.set(layer, "use_pass_vector", True)
    if args.samples is not None:
        if render.engine == "CYCLES":
            changes.set(scene.cycles, "samples", args.samples)
        elif render.engine == "BLENDER_EEVEE":
            changes.set(scene.eevee, "taa_render_samples", args.samples)
    changes.set(render, "resolution_percentage", 100)
    changes.set(render, "resolution_x", width)
    changes.set(render, "resolution_y", height)

    base = {frame: keys.base_shift(frame) for frame in frames}
    shifts, jitters = {}, {}
    for index, frame in enumerate(frames):
        jx, jy = args.jitters[index % len(args.jitters)]
        bx, by = base[frame]
        sx, sy = as_float32(bx - jx / fit), as_float32(by + jy / fit)
        shifts[frame] = (sx, sy)
        # The jitter the stored shift gives, which is what Blender renders.
        jitters[frame] = [-(sx - as_float32(bx)) * fit + 0.0, (sy - as_float32(by)) * fit + 0.0]
    keys.key(shifts)

    total = len(frames) * (2 if args.ground_truth else 1)
    done = 0
    colour = vector = None
    for frame in frames:
        scene.frame_set(frame)
        path = os.path.join(partial, frame_file(frame))
        render_still(scene, path)
        if colour is None:
            colour, vector = check_passes(path, layer.name, frame)
        done += 1
        print(f"{PROG}: frame {frame} rendered ({done}/{total})", flush=True)

    if args.ground_truth:
        os.mkdir(os.path.join(partial, GROUND_TRUTH))
        keys.key({frame: tuple(as_float32(v) for v in base[frame]) for frame in frames})
        render.resolution_x, render.resolution_y = 2 * width, 2 * height
        for frame in frames:
            scene.frame_set(frame)
            render_still(scene, os.path.join(partial, GROUND_TRUTH, frame_file(frame)))
            done += 1
            print(f"{PROG}: ground truth of frame {frame} rendered ({done}/{total})", flush=True)

    return {
        "name": args.name or os.path.basename(args.out.rstrip(os.sep)) or "capture",
        "channels": colour,
        "velocity_channels": vector,
        "velocity_scale": VELOCITY_SCALE,
        "frames": [{"frame": frame, "color": frame_file(frame), "velocity": frame_file(frame),
                    "jitter": jitters[frame]} for frame in frames],
    }, (width, height)


def commit(partial, out, manifest):
    """Moves the rendered files into out, the manifest last. A file they replace is kept in
    partial until all are in place, so that a move that fails puts every old file back."""
    with open(os.path.join(partial, MANIFEST), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    names = sorted(os.path.relpath(os.path.join(folder, name), partial)
                   for folder, _, files in os.walk(partial) for name in files if name != MANIFEST)
    made_ground_truth = not os.path.isdir(os.path.join(out, GROUND_TRUTH))
    placed, kept = [], []
    try:
        if any(n.startswith(GROUND_TRUTH + os.sep) for n in names):
            os.makedirs(os.path.join(out, GROUND_TRUTH), exist_ok=True)
        for index, name in enumerate(names + [MANIFEST]):
            target = os.path.join(out, name)
            if os.path.lexists(target):
                old = os.path.join(partial, f".replaced.{index}")
                os.replace(target, old)
                kept.append((old, target))
            os.replace(os.path.join(partial, name), target)
            placed.append(target)
    except OSError:
        for target in placed:
            os.remove(target)
        for old, target in kept:
            os.replace(old, target)
        if made_ground_truth and os.path.isdir(os.path.join(out, GROUND_TRUTH)):
            os.rmdir(os.path.join(out, GROUND_TRUTH))
        raise


def run(argv):
    args = parser().parse_args(script_arguments(argv))
    scene = bpy.context.scene
    check_options(args, scene)
    camera = check_scene(scene)

    made_out = not os.path.isdir(args.out)
    try:
        os.makedirs(args.out, exist_ok=True)
        partial = os.path.join(args.out, f".taau_capture.{os.getpid()}.partial")
        os.mkdir(partial)
    except OSError as e:
        raise CaptureError(f"--out {args.out}: cannot write there ({e.strerror})")

    changes, keys = Changes(), JitterKeys(camera.data)
    frame = scene.frame_current, scene.frame_subframe
    try:
        manifest, size = capture(args, scene, changes, keys, partial)
        commit(partial, args.out, manifest)
    except OSError as e:
        raise CaptureError(f"{e.filename or args.out}: {e.strerror}")
    finally:
        keys.restore()
        failures = changes.restore()
        scene.frame_set(frame[0], subframe=frame[1])
        shutil.rmtree(partial, ignore_errors=True)
        if made_out and not os.listdir(args.out):
            os.rmdir(args.out)
        if failures:
            print(f"{PROG}: warning: could not put back {'; '.join(failures)}", file=sys.stderr)
    truth = f" and their ground truth at {2 * size[0]}x{2 * size[1]}" if args.ground_truth else ""
    print(f"{PROG}: wrote {len(manifest['frames'])} frames of {size[0]}x{size[1]}{truth} and "
          f"{os.path.join(args.out, MANIFEST)}", flush=True)


def main(argv):
    """Runs the capture; returns the exit status (0, 1 for a failure, 2 for a bad command line)."""
    try:
        run(argv)
        return 0
    except UsageError as e:
        print(f"usage: {parser().usage}\n{PROG}: error: {e}", file=sys.stderr, flush=True)
        return 2
    except CaptureError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: stopped; nothing was written and the scene is as it was", file=sys.stderr, flush=True)
        return 130
    except RuntimeError as e:  # what bpy raises for a failed operator (a render error)
        print(f"{PROG}: error: Blender: {str(e).strip()}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
