"""The demo's program in parts (tools/demo.py runs it): the stop path (`stop`), the output
(`output`, `progress`), the servers (`servers`), the working copy (`working_copy`), the steps on
the stores (`steps`) and the command line (`command_line`)."""

import signal

# The signals that stop the demo; held back from the interpreter's start until the stop path is in place
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


class DemoFailure(Exception):
    """Ends the demo with one `demo: FAILED` line that says what went wrong: the exception's text."""
