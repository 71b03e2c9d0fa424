# Writes a manual page from a program's --help text (cmake -P):
#   -DPROGRAM=PATH   the program (started with --help)
#   -DNAME=NAME      the program's name
#   -DSUMMARY=TEXT   what it is, for the NAME section
#   -DVERSION=TEXT   the project's version
#   -DOUT=FILE       the page to write
#   -DENVIRONMENT=TEXT  an ENVIRONMENT section (optional)
#   -DSEE_ALSO=TEXT  the SEE ALSO section (optional)
#   -DBOARDSIM=PATH  the program is started on a new simulated board that
#                    PATH makes (optional; for update, which acts only on one)
#   -DSECTIONS=PATH  a program whose output, manual-page text, is added as
#                    further sections (optional), started with SECTIONS_ARGUMENT
if(DEFINED BOARDSIM AND NOT BOARDSIM STREQUAL "")
  set(board "${OUT}.board")
  file(REMOVE_RECURSE "${board}")
  execute_process(COMMAND ${BOARDSIM} create "${board}" OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${BOARDSIM} create gave status ${status}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "UPDATE_BOARD=${board}" ${PROGRAM} --help
                  OUTPUT_VARIABLE help RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${board}")
else()
  execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help gave status ${status}")
endif()

# Text set literally: backslashes and minus signs escaped, and a line that
# starts with a control character ('.' or ') guarded by a zero-width \&.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

roff_literal("${help}" body)
roff_literal("${SUMMARY}" summary)
string(TOUPPER "${NAME}" title)
set(page ".TH ${title} 1 \"\" \"update ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${summary}\n")
string(APPEND page ".SH SYNOPSIS AND OPTIONS\nAs ${NAME} \\-\\-help prints them:\n.PP\n.nf\n")
string(APPEND page "${body}")
string(APPEND page ".fi\n")
if(DEFINED ENVIRONMENT AND NOT ENVIRONMENT STREQUAL "")
  roff_literal("${ENVIRONMENT}" environment)
  string(APPEND page ".SH ENVIRONMENT\n${environment}\n")
endif()
if(DEFINED SECTIONS AND NOT SECTIONS STREQUAL "")
  execute_process(COMMAND ${SECTIONS} ${SECTIONS_ARGUMENT} OUTPUT_VARIABLE sections
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR sections STREQUAL "")
    message(FATAL_ERROR "${SECTIONS} ${SECTIONS_ARGUMENT} gave status ${status}")
  endif()
  string(APPEND page "${sections}")
endif()
if(DEFINED SEE_ALSO AND NOT SEE_ALSO STREQUAL "")
  string(APPEND page ".SH SEE ALSO\n${SEE_ALSO}\n")
endif()
file(WRITE "${OUT}" "${page}")
