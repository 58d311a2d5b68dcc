from .version import vorn_version as __version__
