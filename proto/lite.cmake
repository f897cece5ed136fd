# Writes OUT: the proto file IN with "option optimize_for = LITE_RUNTIME;"
# after its syntax line (messages and wire format unchanged).
file(READ ${IN} text)
string(REGEX REPLACE "(syntax = \"proto[23]\";)" "\\1\noption optimize_for = LITE_RUNTIME;" text "${text}")
file(WRITE ${OUT} "${text}")
