# The build writes _build_info.py next to the extension modules; these are its names.

ARROW_VERSION: str
