// Written by the trace work in progress.
