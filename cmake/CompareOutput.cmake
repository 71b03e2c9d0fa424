# Fails when a program's output differs from a file (cmake -P):
#   -DPROGRAM=PATH  -DARGUMENT=TEXT  the program and its one argument
#   -DFILE=PATH     the file its output must equal
#   -DREMEDY=TEXT   what to run when they differ
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} OUTPUT_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} gave status ${status}")
endif()
file(READ "${FILE}" expected)
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "${FILE} differs from what ${PROGRAM} ${ARGUMENT} prints: ${REMEDY}")
endif()
message(STATUS "${FILE} is what ${PROGRAM} ${ARGUMENT} prints")
