# Configures SOURCE into a fresh folder below WORK once per case and checks the
# outcome: refused (a configure error), warned (success with a warning) or
# accepted (success, no warning about the URL).
#
# Each case: <expected>|<url>|<LW_ALLOW_PLAIN_HTTP>|<a text the output must hold>
set(cases
  "refused|http://example.org/LWScript.zip|OFF|plain http to another machine"
  "refused|http://scripts.example.org:8080/LWScript.zip|OFF|\"scripts.example.org\""
  "refused|http://user@192.0.2.7/LWScript.zip|OFF|\"192.0.2.7\""
  "refused|http://127.0.0.1.example.org/LWScript.zip|OFF|plain http to another machine"
  "refused|http://[2001:db8::1]:80/LWScript.zip|OFF|\"[2001:db8::1]\""
  "refused|HTTP://EXAMPLE.ORG/LWScript.zip|OFF|plain http to another machine"
  "refused|ftp://example.org/LWScript.zip|ON|must use http or https"
  "refused|example.org/LWScript.zip|ON|is not a URL"
  "warned|http://example.org/LWScript.zip|ON|Allowed because LW_ALLOW_PLAIN_HTTP is ON"
  "accepted|http://127.0.0.1:8642/LWScript.zip|OFF|"
  "accepted|http://127.8.9.10/LWScript.zip|OFF|"
  "accepted|http://localhost:8642/LWScript.zip|OFF|"
  "accepted|http://[::1]:8642/LWScript.zip|OFF|"
  "accepted|https://example.org/LWScript.zip|OFF|"
)

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 expected)
  list(GET fields 1 url)
  list(GET fields 2 allow)
  list(LENGTH fields count)
  set(needle "")
  if(count GREATER 3)
    list(GET fields 3 needle)
  endif()

  math(EXPR index "${index} + 1")
  set(build "${WORK}/${index}")
  file(REMOVE_RECURSE "${build}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${build}" -DLW_CHECK_SETTINGS_ONLY=ON
            "-DLWSCRIPT_ARCHIVE_URL=${url}" "-DLW_ALLOW_PLAIN_HTTP=${allow}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(all "${out}${err}")
  # CMake wraps long messages: compare with the line breaks and indentation removed.
  string(REGEX REPLACE "[ \n]+" " " flat "${all}")

  set(ok TRUE)
  if(expected STREQUAL "refused")
    if(result EQUAL 0 OR NOT flat MATCHES "CMake Error")
      set(ok FALSE)
    endif()
  elseif(expected STREQUAL "warned")
    if(NOT result EQUAL 0 OR NOT flat MATCHES "CMake Warning")
      set(ok FALSE)
    endif()
  else()
    if(NOT result EQUAL 0 OR flat MATCHES "LWSCRIPT_ARCHIVE_URL")
      set(ok FALSE)
    endif()
  endif()
  if(needle)
    string(FIND "${flat}" "${needle}" at)
    if(at EQUAL -1)
      set(ok FALSE)
    endif()
  endif()
  if(ok)
    message(STATUS "ok: ${expected} ${url} (LW_ALLOW_PLAIN_HTTP=${allow})")
  else()
    string(APPEND failures
      "\nexpected ${expected} for ${url} (LW_ALLOW_PLAIN_HTTP=${allow}), "
      "needing \"${needle}\"; exit ${result}, output:\n${all}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
