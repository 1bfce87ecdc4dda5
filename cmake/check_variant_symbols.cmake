# Checks one compiled kernel variant: every symbol it defines with external linkage lies in the
# namespace qov::variant_<VARIANT>, and its code holds no fused multiply-add instruction.
# Usage: cmake -DNM=... -DOBJDUMP=... -DVARIANT=... -DOBJECT=... -P check_variant_symbols.cmake
execute_process(
  COMMAND "${NM}" -C --defined-only "${OBJECT}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(outside "")
foreach(line IN LISTS symbols)
  # "<address> <type> <name>": upper-case types (and u, a unique global) have external linkage.
  if(line MATCHES "^[0-9a-fA-F]* ([A-Zu]) (.*)$")
    set(name "${CMAKE_MATCH_2}")
    if(NOT name MATCHES "^qov::variant_${VARIANT}::")
      string(APPEND outside "\n  ${name}")
    endif()
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "kernel variant ${VARIANT} defines symbols outside its namespace:${outside}")
endif()

execute_process(
  COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${OBJECT}"
  OUTPUT_VARIABLE code RESULT_VARIABLE objdump_result)
if(NOT objdump_result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${OBJECT}")
endif()
if(code MATCHES "[ \t](v?f(n)?m(add|sub|addsub|subadd)[0-9a-z]*)[ \t]")
  message(FATAL_ERROR "kernel variant ${VARIANT} contains a fused multiply-add (${CMAKE_MATCH_1})")
endif()
