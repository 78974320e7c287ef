# Tests of common/logging.
