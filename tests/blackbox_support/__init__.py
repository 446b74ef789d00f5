"""Helpers of the black-box, fault and device tests: the daemon binary run
in the sandbox, its state records, fake tokens, the stand-in service and
its request record, the log file and /status."""
