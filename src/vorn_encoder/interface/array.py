"""Placeholder for an array view of template variables; nothing uses it yet."""


class Array:
    def __init__(self):
        pass

    def __getitem__(self, item):
        pass
