"""The package's version: the one place it is written. The build backend
reads it for the wheel's metadata, and handset.__version__ is it."""

__version__ = "0.2.0"
