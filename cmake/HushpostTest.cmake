# One helper registers every test, so each has a label and is added the same way.
#
# A GoogleTest binary, whose tests ctest discovers one by one:
#   hushpost_add_test(NAME LABEL unit|e2e|load SOURCES a.cpp... [LIBS target...]
#                     [DEFINITIONS NAME=value...] [INCLUDES dir...])
# A check that is a command (a script), passing with exit status 0:
#   hushpost_add_test(NAME LABEL unit COMMAND program arg... [SKIP_RETURN_CODE n])
# SKIP_RETURN_CODE: the status by which the check says it cannot run here (a tool missing).
#
# Labels: unit (in-process, quick), e2e (the programs in subprocesses), load (many
# processes at once). The tsan presets select by label, so a test is covered by its label.
function(hushpost_add_test name)
  cmake_parse_arguments(T "" "LABEL;SKIP_RETURN_CODE" "SOURCES;LIBS;DEFINITIONS;INCLUDES;COMMAND"
                        ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "hushpost_add_test(${name}): LABEL is required")
  endif()
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hushpost_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(T_COMMAND AND T_SOURCES OR NOT T_COMMAND AND NOT T_SOURCES)
    message(FATAL_ERROR "hushpost_add_test(${name}): give SOURCES or COMMAND, one of them")
  endif()

  if(T_COMMAND)
    if(T_LIBS OR T_DEFINITIONS OR T_INCLUDES)
      message(FATAL_ERROR
              "hushpost_add_test(${name}): LIBS, DEFINITIONS and INCLUDES are for SOURCES")
    endif()
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL})
    if(DEFINED T_SKIP_RETURN_CODE)
      set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
    endif()
    return()
  endif()

  if(DEFINED T_SKIP_RETURN_CODE)
    message(FATAL_ERROR "hushpost_add_test(${name}): SKIP_RETURN_CODE is for COMMAND checks")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
