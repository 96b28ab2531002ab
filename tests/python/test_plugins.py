"""Session(plugin=...): a path, checked at load; what is not the real plug-in raises there."""
import os
import pathlib
import shutil

import numpy as np
import pytest

import orx_taau

# The build's fake plug-ins (tests/fake_plugins), in the build folder that holds the plug-in.
FAKES = pathlib.Path(orx_taau.PLUGIN_PATH).resolve().parent / "tests" / "fake_plugins"
PLUGIN_NAME = pathlib.Path(orx_taau.PLUGIN_PATH).name


def fake(kind):
    return str(FAKES / f"fake_plugin_{kind}.so")


def test_what_is_not_the_real_plugin_raises_at_load_naming_path_and_status(tmp_path):
    truncated = tmp_path / "truncated.so"
    shutil.copy(orx_taau.PLUGIN_PATH, truncated)
    os.truncate(truncated, 4096)
    cases = [
        (fake("fails"), f"cannot start the GPU host: qvxPluginInit of {fake('fails')} failed with status -140"),
        (fake("empty"), f"cannot start the GPU host: qvxPluginInit of {fake('empty')} returned 0 and registered no "
                        "operator with kernels"),
        (fake("other"), f"{fake('other')} registers none of ORXTAAUUnjitterColor, ORXTAAUUpsample, "
                        "ORXTAAUReprojectHistory with kernels (qvxPluginInit returned 1; registered: ORXTAAUDownsample)"),
        (fake("no_entry"), f"cannot start the GPU host: no qvxPluginInit in {fake('no_entry')}"),
    ]
    for plugin, message in cases:
        with pytest.raises(RuntimeError) as error:
            orx_taau.Session(plugin=plugin)
        assert str(error.value) == message
    # Cut inside its first segments: before, the loader ended the process with SIGBUS.
    with pytest.raises(RuntimeError, match=f"^cannot start the GPU host: cannot load {truncated}: segment .* lies "
                                           r"beyond the end of the file \(4096 bytes\)"):
        orx_taau.Session(plugin=truncated)


def test_a_plugin_name_is_a_file_in_the_working_folder(tmp_path, monkeypatch):
    shutil.copy(orx_taau.PLUGIN_PATH, tmp_path / PLUGIN_NAME)
    monkeypatch.chdir(tmp_path)
    session = orx_taau.Session(plugin=PLUGIN_NAME)
    assert session.plugin == PLUGIN_NAME
    assert session.unjitter_color(np.ones((1, 3, 2, 2), np.float32), (0, 0)).shape == (1, 3, 2, 2)
    # Not a system library found on the loader's search path.
    with pytest.raises(RuntimeError) as error:
        orx_taau.Session(plugin="libm.so.6")
    assert str(error.value) == ("cannot start the GPU host: cannot load libm.so.6: cannot open the file: "
                                "No such file or directory")
