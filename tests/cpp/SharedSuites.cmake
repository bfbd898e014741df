# What the behaviour suites every platform runs need beside their sources,
# for tests/cpp/CMakeLists.txt and tests/windows/CMakeLists.txt alike.

# The launch suite: its peer, and the tool it forwards launches with too.
function(lonekeep_launch_test_needs target)
  add_dependencies(${target} lk_launch_peer)
  target_compile_definitions(${target} PRIVATE LK_LAUNCH_PEER_PATH="$<TARGET_FILE:lk_launch_peer>")
  if(TARGET lonekeep_tool)
    add_dependencies(${target} lonekeep_tool)
    target_compile_definitions(${target} PRIVATE LK_TOOL_PATH="$<TARGET_FILE:lonekeep_tool>")
  endif()
endfunction()

# The tool's suites: the tool, and its version to compare with.
function(lonekeep_tool_test_needs target)
  add_dependencies(${target} lonekeep_tool)
  target_compile_definitions(${target} PRIVATE LK_TOOL_PATH="$<TARGET_FILE:lonekeep_tool>"
                             LK_PROJECT_VERSION="${PROJECT_VERSION}")
endfunction()
