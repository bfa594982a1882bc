# Reads the deployment constants (service hosts, IP-echo URLs, test names)
# from one JSON file and writes them as a C++ header, so that the native
# side, the policy and the scopes can never disagree with the interface.

function(tesmora_read_deployment json_path out_header)
  file(READ "${json_path}" _json)
  foreach(_key service_domain site_host api_host captcha_host dns_test_name support_email test_port)
    string(JSON _val ERROR_VARIABLE _err GET "${_json}" "${_key}")
    if(_err)
      message(FATAL_ERROR "${json_path}: missing key ${_key}")
    endif()
    if(NOT _key STREQUAL "test_port" AND NOT _val MATCHES "^[A-Za-z0-9.@-]+$")
      message(FATAL_ERROR "${json_path}: ${_key} must be a bare host, name or address, got '${_val}'")
    endif()
    set(_dep_${_key} "${_val}")
  endforeach()
  if(NOT _dep_test_port MATCHES "^[0-9]+$" OR _dep_test_port GREATER 65535)
    message(FATAL_ERROR "${json_path}: test_port must be 0..65535")
  endif()

  string(JSON _n LENGTH "${_json}" ip_echo_urls)
  if(NOT _n EQUAL 3)
    message(FATAL_ERROR "${json_path}: ip_echo_urls must hold three URLs")
  endif()
  set(_echo "")
  foreach(_i RANGE 2)
    string(JSON _u GET "${_json}" ip_echo_urls ${_i})
    if(NOT _u MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/[A-Za-z0-9./_-]*$")
      message(FATAL_ERROR "${json_path}: IP-echo URL must be https, got '${_u}'")
    endif()
    string(APPEND _echo "    \"${_u}\",\n")
  endforeach()

  # The application identifier is the service's domain reversed, then ".desktop".
  string(REPLACE "." ";" _parts "${_dep_service_domain}")
  list(REVERSE _parts)
  list(JOIN _parts "." _reversed)
  set(_identifier "${_reversed}.desktop")

  set(_text "// Generated from ${json_path}; edit that file, not this one.
#pragma once
#include <array>
#include <string_view>

namespace deployment {
inline constexpr std::string_view kServiceDomain = \"${_dep_service_domain}\";
inline constexpr std::string_view kIdentifier = \"${_identifier}\";
inline constexpr std::string_view kSiteHost = \"${_dep_site_host}\";
inline constexpr std::string_view kApiHost = \"${_dep_api_host}\";
inline constexpr std::string_view kCaptchaHost = \"${_dep_captcha_host}\";
inline constexpr std::array<std::string_view, 3> kIpEchoUrls = {
${_echo}};
inline constexpr std::string_view kDnsTestName = \"${_dep_dns_test_name}\";
inline constexpr std::string_view kSupportEmail = \"${_dep_support_email}\";
// Non-zero only in test builds that point at the stand-in service.
inline constexpr unsigned kTestPort = ${_dep_test_port};
}  // namespace deployment
")
  # Rewrite only on change so that a reconfigure does not rebuild everything.
  file(WRITE "${out_header}.tmp" "${_text}")
  file(COPY_FILE "${out_header}.tmp" "${out_header}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out_header}.tmp")
  set(TESMORA_IDENTIFIER "${_identifier}" PARENT_SCOPE)
endfunction()
