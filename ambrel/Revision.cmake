# Writes OUTPUT, a C source that defines ambrel_revision as the SHA-256 of the
# sources and headers in the folder RULES, so each build names the rules it
# carries.
file(GLOB sources "${RULES}/*.h" "${RULES}/*.cpp")
list(SORT sources)
set(content "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  string(APPEND content "${text}")
endforeach()
string(SHA256 digest "${content}")
set(code "/* Generated at build time from the rule sources. */\n#include \"ambrel/vpn_client.h\"\n\nconst char ambrel_revision[65] = \"${digest}\";\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL code)
  file(WRITE "${OUTPUT}" "${code}")
endif()
