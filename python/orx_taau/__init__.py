"""The orx_taau operators for Python; see help(orx_taau._orx_taau) for the extension itself."""
from . import _orx_taau

# Everything the extension defines, its underscore helpers too, is orx_taau's.
globals().update({k: v for k, v in vars(_orx_taau).items() if not (k.startswith("__") and k.endswith("__"))})
__doc__ = _orx_taau.__doc__
__version__ = _orx_taau.__version__

from .sequences import run_sequence, run_sequences  # noqa: E402
