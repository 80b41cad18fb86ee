# Generators of large agent session files shared by the benchmark scripts;
# sourced, never run on its own.

# claude_transcript MB ID REPO: a Claude Code transcript of about MB MB of
# session ID working in REPO, on stdout.
claude_transcript() {
  awk -v repo="$3" -v id="$2" -v mb="$1" 'BEGIN {
    body = ""
    for (j = 0; j < 60; j++) body = body "  " j ": const value = compute(\\\"line\\\", " j ");\\n"
    limit = mb * 1000 * 1000
    for (i = 0; bytes < limit; i++) {
      k = i % 4
      if (k == 0) tool = "\"name\":\"Read\",\"input\":{\"file_path\":\"" repo "/src/module" (i % 97) "/file.ts\"}"
      else if (k == 1) tool = "\"name\":\"Bash\",\"input\":{\"command\":\"" (i % 8 == 1 ? "npm test -- --runInBand" : "git status --short") "\"}"
      else if (k == 2) tool = "\"name\":\"Edit\",\"input\":{\"file_path\":\"" repo "/src/edit" (i % 300) ".ts\",\"old_string\":\"oooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo\",\"new_string\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"}"
      else tool = "\"name\":\"Grep\",\"input\":{\"pattern\":\"TODO|FIXME\"}"
      a = "{\"type\":\"assistant\",\"cwd\":\"" repo "\",\"sessionId\":\"" id "\",\"timestamp\":\"2026-03-01T09:15:42.123Z\",\"message\":{\"model\":\"claude-opus-4-7\",\"id\":\"msg_" i "\",\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":" (i == 0 ? 24000 : 350) ",\"cache_read_input_tokens\":" (24000 + i) ",\"output_tokens\":180},\"content\":[{\"type\":\"text\",\"text\":\"Looking at the module, next step.\"},{\"type\":\"tool_use\",\"id\":\"toolu_" i "\"," tool "}]}}"
      u = "{\"type\":\"user\",\"cwd\":\"" repo "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_" i "\",\"is_error\":" (i % 16 == 1 ? "true" : "false") ",\"content\":\"" body "\"}]}}"
      print a; print u
      bytes += length(a) + length(u) + 2
    }
  }'
}

# codex_rollout MB ID REPO: a Codex CLI rollout of about MB MB of session ID
# working in REPO, on stdout.
codex_rollout() {
  awk -v repo="$3" -v id="$2" -v mb="$1" 'BEGIN {
    out = ""
    for (j = 0; j < 40; j++) out = out "src/module" j "/file.ts:12:  // TODO: handle \\\"edge\\\" case\\n"
    reason = ""
    for (j = 0; j < 600; j++) reason = reason "r"
    ts = "{\"timestamp\":\"2026-03-01T09:15:42.123Z\","
    print ts "\"type\":\"session_meta\",\"payload\":{\"id\":\"" id "\",\"cwd\":\"" repo "\"}}"
    limit = mb * 1000 * 1000
    for (i = 0; bytes < limit; i++) {
      cmd = (i % 7 == 0) ? "npm test -- --runInBand" : "rg -n TODO src/module" (i % 50)
      l1 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"" reason "\"}]}}"
      l2 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"exec_command\",\"call_id\":\"call_" i "\",\"arguments\":\"{\\\"cmd\\\":\\\"" cmd "\\\"}\"}}"
      l3 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"call_" i "\",\"output\":\"Process exited with code " (i % 3 == 0) "\\nOutput:\\n" out "\"}}"
      l4 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"custom_tool_call\",\"name\":\"apply_patch\",\"call_id\":\"pcall_" i "\",\"input\":\"*** Begin Patch\\n*** Update File: src/file" (i % 300) ".ts\\n@@\\n-old\\n+new\\n*** End Patch\"}}"
      l5 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"custom_tool_call_output\",\"call_id\":\"pcall_" i "\",\"output\":\"Exit code: 0\\nWall time: 0.1 seconds\\n\"}}"
      l6 = ts "\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" (20000 + i) ",\"cached_input_tokens\":18000,\"output_tokens\":" (300 + i) "},\"last_token_usage\":{\"input_tokens\":21000,\"cached_input_tokens\":19000,\"output_tokens\":300},\"model_context_window\":272000}}}"
      print l1; print l2; print l3; print l4; print l5; print l6
      bytes += length(l1) + length(l2) + length(l3) + length(l4) + length(l5) + length(l6) + 6
    }
  }'
}
