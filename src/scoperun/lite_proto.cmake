# Writes OUT: the proto file IN compiled for the lite runtime (same messages,
# same wire format, no descriptors or reflection to set up at start).
file(READ ${IN} text)
string(REGEX REPLACE "(package [A-Za-z0-9_.]+;)" "\\1\noption optimize_for = LITE_RUNTIME;" text "${text}")
file(WRITE ${OUT} "${text}")
