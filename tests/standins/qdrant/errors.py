"""The server's error answers: an HTTP status and the text under ``status.error``."""


class QdrantError(Exception):
    """A refused request, answered as ``{"status": {"error": message}, "time": t}``."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def not_found(message):
    return QdrantError(404, "Not found: " + message)


def missing_collection(name):
    return not_found(f"Collection `{name}` doesn't exist!")


def wrong_input(message):
    return QdrantError(400, "Wrong input: " + message)


def bad_request(message):
    return QdrantError(400, "Bad request: " + message)


def format_error(message, where="JSON body"):
    """A body that does not deserialize into the request's type (400)."""
    return QdrantError(400, f"Format error in {where}: {message}")


def validation_error(problems, where="JSON body"):
    """A body that deserializes but breaks a rule of its fields (422).
    `problems` is a list of (field path, text) pairs."""
    listed = ", ".join(f"{path}: {text}" for path, text in problems)
    return QdrantError(422, f"Validation error in {where}: [{listed}]")


def too_small(path, value, minimum):
    return validation_error([(path, f"value {value} invalid, must be {minimum} or larger")])


def not_served(what):
    """A feature of the server that the stand-in does not serve (501), so a test that needs
    it fails loudly instead of getting a made-up answer."""
    return QdrantError(501, f"Not served by the Qdrant stand-in: {what}")
