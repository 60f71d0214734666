# Turns the airport list (src/airports/airports.dat) into a C++ source holding its JSON text.
#   cmake -DINPUT=<airports.dat> -DOUTPUT=<airports_text.cpp> -P embed.cmake
# Comment lines (starting with #) and the line breaks around the JSON are dropped, so the embedded
# text is exactly the array.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()
file(READ "${INPUT}" text)
string(REGEX REPLACE "(^|\n)#[^\n]*" "" text "${text}")
string(STRIP "${text}" text)
if(text STREQUAL "")
  message(FATAL_ERROR "${INPUT} holds no airport list")
endif()
# The text goes into a raw string literal; its closing sequence must not occur inside.
string(FIND "${text}" ")airports\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}"
  "// Generated from src/airports/airports.dat by tools/airports/embed.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace tre::airports::detail {\n"
  "extern const std::string_view kAirportTableText;\n"
  "const std::string_view kAirportTableText = R\"airports(${text})airports\";\n"
  "}  // namespace tre::airports::detail\n")
