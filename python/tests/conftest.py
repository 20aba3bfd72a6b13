"""The package's own plugin (installed, it is found by its entry point; here
it is named, under the entry point's name), and pytester for the tests of
the plugin itself."""

pytest_plugins = ["handset.pytest_plugin", "pytester"]
