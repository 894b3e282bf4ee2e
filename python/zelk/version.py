"""The version of the tool (the page names the same one: schema/outputs.json's, which a test keeps
equal to it); a literal, so that the package's build reads it without importing the package."""

__version__ = "1.1"
