# Writes the C++ example of the "With the library" section of docs/client-contract.md into a
# source file, so that the build compiles exactly what the page shows.
# Usage: cmake -DDOC=... -DOUTPUT=... -P doc_example.cmake
file(READ "${DOC}" text)
string(FIND "${text}" "\n## With the library\n" start)
if(start EQUAL -1)
    message(FATAL_ERROR "${DOC} has no section \"With the library\"")
endif()
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```cpp\n" begin)
if(begin EQUAL -1)
    message(FATAL_ERROR "The section \"With the library\" of ${DOC} has no C++ example")
endif()
math(EXPR begin "${begin} + 8")
string(SUBSTRING "${text}" ${begin} -1 text)
string(FIND "${text}" "\n```" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${text}" 0 ${end} code)
file(WRITE "${OUTPUT}" "${code}")
