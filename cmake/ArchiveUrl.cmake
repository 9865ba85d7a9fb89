# The archive's source. The host runs the scripts this program installs, so the
# archive must come over an authenticated channel: https (verified against the
# system's certificates at run time), or plain http to this machine only. Plain
# http to any other host is refused unless the builder says otherwise.
#
# Runs before project(), so that a refused setting fails at once.

function(lw_check_archive_url url allow_plain_http)
  if(NOT url MATCHES "^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)")
    message(FATAL_ERROR
      "LWSCRIPT_ARCHIVE_URL is not a URL: \"${url}\".\n"
      "Give a full http or https URL whose path is /LWScript.zip, for example "
      "https://example.org/LWScript.zip.")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" scheme)
  set(authority "${CMAKE_MATCH_2}")
  if(NOT scheme STREQUAL "http" AND NOT scheme STREQUAL "https")
    message(FATAL_ERROR
      "LWSCRIPT_ARCHIVE_URL must use http or https, not \"${scheme}\": \"${url}\".")
  endif()
  if(scheme STREQUAL "https")
    return()
  endif()

  # The host: without user information and port; an IPv6 address keeps its brackets.
  string(REGEX REPLACE "^.*@" "" host "${authority}")
  if(host MATCHES "^\\[([^]]*)\\]")
    set(host "[${CMAKE_MATCH_1}]")
  else()
    string(REGEX REPLACE ":[0-9]*$" "" host "${host}")
  endif()
  string(TOLOWER "${host}" host)
  if(host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$" OR host STREQUAL "[::1]"
     OR host STREQUAL "localhost" OR host STREQUAL "localhost.")
    return()
  endif()

  if(allow_plain_http)
    message(WARNING
      "LWSCRIPT_ARCHIVE_URL fetches the scripts over plain http from \"${host}\": anyone on "
      "the network path can replace them with scripts of their own, which the host then "
      "runs. Allowed because LW_ALLOW_PLAIN_HTTP is ON; ship such a build only on a network "
      "you trust.")
  else()
    message(FATAL_ERROR
      "LWSCRIPT_ARCHIVE_URL is plain http to another machine (\"${host}\"): \"${url}\".\n"
      "The host runs the scripts this program installs, so their source must be "
      "authenticated. Use an https URL, or a loopback address (127.0.0.1, ::1, localhost) "
      "for a local server. To build with this URL all the same, set "
      "-DLW_ALLOW_PLAIN_HTTP=ON.")
  endif()
endfunction()
