"""A fake embedding provider speaking the OpenAI-compatible and Gemini batch embedding APIs."""

from .server import FakeProvider

__all__ = ["FakeProvider"]
