# Lists every header that SOURCE pulls in, as the compiler finds them with
# no define of the user's, and fails when one of them matches FORBIDDEN: by
# default the WebSocket library's, asio's, or a private unit of net/, which
# the endpoint headers must not show.
if(NOT DEFINED FORBIDDEN)
  set(FORBIDDEN "websocketpp/|/asio/|/asio\\.hpp|/net/(server|client|exchange|transport|log)/")
endif()
execute_process(
  COMMAND ${CXX} -std=c++17 -I${ROOT} -M ${SOURCE}
  OUTPUT_VARIABLE deps ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not preprocess alone:\n${errors}")
endif()
string(REGEX MATCHALL "[^ \\\\\n]+" files "${deps}")
set(found "")
foreach(file IN LISTS files)
  if(file MATCHES "${FORBIDDEN}")
    list(APPEND found ${file})
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "${SOURCE} pulls in:\n  ${shown}")
endif()
