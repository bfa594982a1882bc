# Root scripts: the templates in scripts/ with the shared function blocks of
# scripts/lib/ spliced in where a template says "#@block NAME", and whole
# helper scripts where it says "#@script NAME" (the bring-up writes the
# helpers it installs from here-documents). Every script that carries a
# block carries its own byte-identical copy between "# BEGIN NAME" and
# "# END NAME"; no script sources another file at run time.
#
# Python programs the scripts run (python3 -I -S -c '…') are kept as real
# files in scripts/py/, so that they can be read, linted and tested as
# Python: a line "#@python NAME" standing alone inside a single-quoted
# string, in a template or a block, becomes that file's text.
#
# A line "#@digest" alone in a template becomes HELPERS_DIGEST=<SHA-256 of
# the assembled template>: an identity of this build's helpers (every one
# the template installs is spliced into it), which the bring-up keeps in
# a stamp beside them.
#
# Deployment constants (config/deployment.json) are written @deploy:KEY@
# in the templates and filled in at assembly, so the scripts name the same
# hosts as the native side; blocks take them from their carrier's
# variables.
#
# Placeholders are written @NAME@ in the templates (upper case, digits and
# "_"), named after the variable they fill; the renderer fills each by name
# and refuses a name it has no value for. In the embedded table each becomes
# the name between two NUL bytes: a NUL cannot occur in a bash script, so a
# filled-in value can never be mistaken for a marker and bash's own braces
# stay literal.
#
# Included from CMakeLists.txt after tesmora_core exists; also run as
# `cmake -P` to do the assembly at build time.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_scripts_dir "${CMAKE_SOURCE_DIR}/scripts")
  file(GLOB _script_sources CONFIGURE_DEPENDS "${_scripts_dir}/*.sh" "${_scripts_dir}/lib/*.sh"
       "${_scripts_dir}/py/*.py")
  file(GLOB _block_names RELATIVE "${_scripts_dir}/lib" CONFIGURE_DEPENDS "${_scripts_dir}/lib/*.sh")
  list(TRANSFORM _block_names PREPEND "${GEN}/scripts/lib/")
  add_custom_command(
    OUTPUT "${GEN}/privileged_scripts.cpp"
    BYPRODUCTS ${_block_names}
    COMMAND "${CMAKE_COMMAND}" "-DSCRIPTS_DIR=${_scripts_dir}" "-DOUT_DIR=${GEN}/scripts"
            "-DOUT_CPP=${GEN}/privileged_scripts.cpp" "-DDEPLOYMENT_JSON=${TESMORA_DEPLOYMENT}"
            -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS ${_script_sources} "${CMAKE_CURRENT_LIST_FILE}" "${TESMORA_DEPLOYMENT}"
    COMMENT "Assembling the root scripts"
    VERBATIM)
  target_sources(tesmora_core PRIVATE "${GEN}/privileged_scripts.cpp")
  return()
endif()

function(_tesmora_fail msg)
  message(FATAL_ERROR "script assembly: ${msg}")
endfunction()

# Replaces each "#@python NAME.py" line of ${var} with scripts/py/NAME.py.
# The line stands alone between the quotes of a single-quoted string (the
# line before ends with the opening quote, the line after starts with the
# closing one), so the program's own single quotes become '\''.
function(_tesmora_python name var)
  set(text "${${var}}")
  string(REGEX MATCHALL "\n#@python[^\n]*" lines "\n${text}")
  list(REMOVE_DUPLICATES lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n" "" line "${line}")
    if(NOT line MATCHES "^#@python ([A-Za-z0-9_-]+\\.py)$")
      _tesmora_fail("${name}: unknown directive '${line}'")
    endif()
    set(py "${CMAKE_MATCH_1}")
    string(FIND "${text}" "'\n${line}\n'" at)
    if(at EQUAL -1)
      _tesmora_fail("${name}: '${line}' must stand alone between the quotes of a string")
    endif()
    if(NOT EXISTS "${SCRIPTS_DIR}/py/${py}")
      _tesmora_fail("${name}: no program py/${py}")
    endif()
    file(READ "${SCRIPTS_DIR}/py/${py}" body)
    if(NOT body MATCHES "\n$" OR body MATCHES "@@" OR body MATCHES "@deploy:")
      _tesmora_fail("py/${py}: must end with a newline and hold no placeholders")
    endif()
    string(REPLACE "'" "'\\''" body "${body}")
    string(REPLACE "'\n${line}\n'" "'\n${body}'" text "${text}")
  endforeach()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Sets ${out} to the assembled text of scripts/${name}.
function(_tesmora_assemble name out depth)
  if(depth GREATER 2)
    _tesmora_fail("${name}: helpers nested too deeply")
  endif()
  file(READ "${SCRIPTS_DIR}/${name}" text)
  if(NOT text MATCHES "\n$")
    _tesmora_fail("${name}: must end with a newline")
  endif()
  string(REGEX MATCHALL "\n#@[^\n]*" directives "\n${text}")
  foreach(line IN LISTS directives)
    string(REGEX REPLACE "^\n" "" line "${line}")
    if(line MATCHES "^#@block ([A-Za-z0-9_.-]+\\.sh)$")
      set(block "${CMAKE_MATCH_1}")
      file(READ "${SCRIPTS_DIR}/lib/${block}" body)
      string(REGEX REPLACE "\n#@python [^\n]*" "" rest "\n${body}")
      if(rest MATCHES "\n#@" OR body MATCHES "@@|@[A-Z][A-Z0-9_]*@")
        _tesmora_fail("lib/${block}: a block holds no directives but #@python, and no placeholders")
      endif()
      if(NOT body MATCHES "\n$")
        _tesmora_fail("lib/${block}: must end with a newline")
      endif()
      string(REPLACE "\n${line}\n" "\n# BEGIN ${block}\n${body}# END ${block}\n" text "\n${text}")
      string(REGEX REPLACE "^\n" "" text "${text}")
    elseif(line MATCHES "^#@script ([A-Za-z0-9_.-]+\\.sh)$")
      set(helper "${CMAKE_MATCH_1}")
      math(EXPR next "${depth} + 1")
      _tesmora_assemble("${helper}" body ${next})
      if(body MATCHES "@@|@[A-Z][A-Z0-9_]*@")
        _tesmora_fail("${helper}: an installed helper takes no placeholders")
      endif()
      string(REPLACE "\n${line}\n" "\n${body}" text "\n${text}")
      string(REGEX REPLACE "^\n" "" text "${text}")
    elseif(NOT line MATCHES "^#@python " AND NOT (line STREQUAL "#@digest" AND depth EQUAL 0))
      _tesmora_fail("${name}: unknown directive '${line}'")
    endif()
  endforeach()
  _tesmora_python("${name}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Replaces every @deploy:KEY@ in ${var} with that key's value.
function(_tesmora_deploy name var)
  set(text "${${var}}")
  string(REGEX MATCHALL "@deploy:[a-z_]+@" marks "${text}")
  if(NOT marks)
    return()
  endif()
  if(NOT DEPLOYMENT_JSON)
    _tesmora_fail("${name}: uses deployment constants but no DEPLOYMENT_JSON was given")
  endif()
  file(READ "${DEPLOYMENT_JSON}" json)
  list(REMOVE_DUPLICATES marks)
  foreach(mark IN LISTS marks)
    string(REGEX REPLACE "^@deploy:([a-z_]+)@$" "\\1" key "${mark}")
    if(key STREQUAL "ip_echo_host")
      # The host of the first IP-echo address, for the egress check.
      string(JSON value ERROR_VARIABLE err GET "${json}" ip_echo_urls 0)
      string(REGEX REPLACE "^https://([^/:]+)(/.*)?$" "\\1" value "${value}")
    else()
      string(JSON value ERROR_VARIABLE err GET "${json}" "${key}")
    endif()
    if(err OR NOT value MATCHES "^[A-Za-z0-9.-]+$")
      _tesmora_fail("${name}: deployment key '${key}' missing or not a bare host name")
    endif()
    string(REPLACE "${mark}" "${value}" text "${text}")
  endforeach()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB _templates RELATIVE "${SCRIPTS_DIR}" "${SCRIPTS_DIR}/*.sh")
list(SORT _templates)
file(MAKE_DIRECTORY "${OUT_DIR}/lib")
# Each block as the scripts carry it, for the tests that run the library's
# functions on their own.
file(GLOB _blocks RELATIVE "${SCRIPTS_DIR}/lib" "${SCRIPTS_DIR}/lib/*.sh")
foreach(_block IN LISTS _blocks)
  file(READ "${SCRIPTS_DIR}/lib/${_block}" _text)
  _tesmora_python("lib/${_block}" _text)
  file(WRITE "${OUT_DIR}/lib/${_block}" "${_text}")
endforeach()
set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_name IN LISTS _templates)
  _tesmora_assemble("${_name}" _text 0)
  _tesmora_deploy("${_name}" _text)
  if(_text MATCHES "\n#@digest\n")
    string(SHA256 _digest "${_text}")
    string(REPLACE "\n#@digest\n" "\nHELPERS_DIGEST=${_digest}\n" _text "${_text}")
  endif()

  # Placeholders: @NAME@, nothing else with @@.
  string(REGEX MATCHALL "@[A-Z][A-Z0-9_]*@" _marks "${_text}")
  string(REGEX REPLACE "@[A-Z][A-Z0-9_]*@" "" _rest "${_text}")
  if(_rest MATCHES "@@")
    _tesmora_fail("${_name}: '@@' outside a placeholder")
  endif()
  # A name in the wrong case would reach the script as text, unfilled.
  if(_rest MATCHES "@[A-Za-z_][A-Za-z0-9_]*@")
    _tesmora_fail("${_name}: '${CMAKE_MATCH_0}' is not a placeholder; names are upper case")
  endif()
  list(REMOVE_DUPLICATES _marks)
  list(LENGTH _marks _count)

  file(WRITE "${OUT_DIR}/${_name}" "${_text}")
  file(READ "${OUT_DIR}/${_name}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  foreach(_m IN LISTS _marks)
    string(HEX "${_m}" _mhex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _mbytes "${_mhex}")
    # The name's own bytes, without the two "@" (0x40) around it.
    string(REGEX REPLACE "^0x40,(.*)0x40,$" "\\1" _nbytes "${_mbytes}")
    string(REPLACE "${_mbytes}" "0x00,${_nbytes}0x00," _bytes "${_bytes}")
  endforeach()
  string(APPEND _arrays "const unsigned char kScript${_index}[] = {${_bytes}};\n")
  string(APPEND _entries "    {\"${_name}\", kScript${_index}, sizeof kScript${_index}, ${_count}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_cpp "// Generated from scripts/ by cmake/scripts.cmake; edit those files.
#include \"privileged/scripts.h\"

namespace {
${_arrays}
const EmbeddedScript kScripts[] = {
${_entries}};
}  // namespace

std::span<const EmbeddedScript> embedded_scripts() { return kScripts; }
")
file(WRITE "${OUT_CPP}.tmp" "${_cpp}")
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_CPP}.tmp")
