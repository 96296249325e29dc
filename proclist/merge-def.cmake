# Merges Node-API symbol lists (.def files) into one import definition for "node.exe".
# Usage: cmake -DOUT=node.def -DIN="a.def;b.def" -P merge-def.cmake
set(text "LIBRARY node.exe\nEXPORTS\n")
foreach(def ${IN})
  file(STRINGS ${def} lines)
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^(NAME|LIBRARY|EXPORTS)( |$)" OR line MATCHES "^;")
      continue()
    endif()
    string(APPEND text "${line}\n")
  endforeach()
endforeach()
file(WRITE ${OUT} "${text}")
