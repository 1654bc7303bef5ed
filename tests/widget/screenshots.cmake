# Draws the five presentations of one activity under xvfb-run and checks
# that each became a PNG image. The images stay in OUT as test artifacts.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/handover.json
  "{\"activities\":[{\"id\":\"activity-1\",\"attributes\":{\"activityId\":\"a\"},\"state\":{"
  "\"title\":\"正在整理新记忆：一个很长很长很长很长很长很长很长很长很长很长很长的标题\","
  "\"subtitle\":\"午饭 <b>不是粗体</b>\",\"kind\":\"同步\",\"progress\":0.4,"
  "\"updatedAt\":\"2026-01-15T09:00:00.000000Z\"},\"ended\":false,\"staleDate\":null,\"dismissAt\":null}]}")
execute_process(COMMAND ${XVFB_RUN} -a ${WIDGET} --handover ${OUT}/handover.json --screenshot ${OUT}
                RESULT_VARIABLE result TIMEOUT 100)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "quelo-live-activity --screenshot failed: ${result}")
endif()
foreach(name lock expanded compact-leading compact-trailing minimal)
  file(READ ${OUT}/${name}.png head LIMIT 8 HEX)
  if(NOT head STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${name}.png is not a PNG image")
  endif()
endforeach()
