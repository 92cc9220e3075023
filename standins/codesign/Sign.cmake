# Signing the build's own executables with the development key.
#
#   include(${PROJECT_SOURCE_DIR}/standins/codesign/Sign.cmake)
#   velko_codesign(<target> IDENTIFIER <signing identifier>)
#
# After each link the target's file gets its detached signature "<file>.sig",
# made with the development key in the build folder under the team
# VELKO_SIGNING_TEAM. A run trusts that team through the file
# ${VELKO_TEAM_KEYS_FILE} (set VELKO_TEAM_KEYS to it). The key and the team
# are settings of the build; no key is part of the sources.
include_guard(GLOBAL)

set(VELKO_SIGNING_TEAM "VELKODEV01" CACHE STRING "Team identifier of the development signing key (ten of A-Z, 0-9)")
if(NOT VELKO_SIGNING_TEAM MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "VELKO_SIGNING_TEAM must be ten upper-case letters or digits: ${VELKO_SIGNING_TEAM}")
endif()
# Cache entries, not plain variables: the first module to include this file
# defines them for every other folder of the build.
set(VELKO_SIGNING_KEY ${PROJECT_BINARY_DIR}/codesign/development-key.pem CACHE INTERNAL "development signing key")
set(VELKO_TEAM_KEYS_FILE ${PROJECT_BINARY_DIR}/codesign/team-keys CACHE INTERNAL "team keys that trust the development key")

function(velko_codesign target)
  cmake_parse_arguments(ARG "" "IDENTIFIER" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "velko_codesign(${target}) needs IDENTIFIER")
  endif()
  # The key target and the tool may be defined after the caller's module;
  # both names are resolved when the build is generated.
  add_dependencies(${target} velko_development_key)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:codesign> sign --key ${VELKO_SIGNING_KEY} --team ${VELKO_SIGNING_TEAM}
            --identifier ${ARG_IDENTIFIER} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${ARG_IDENTIFIER}"
    VERBATIM)
endfunction()
