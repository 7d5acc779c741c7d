// Whether a process still runs, for the SDK tests that check what trevik-mcp
// leaves behind: shared by sdk_client.test.mjs and sdk_session.test.mjs.

// True while a process with this id exists (signal 0 probes without sending).
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Waits up to `ms` for the process to end; true once it has.
export async function gone(pid, ms = 10000) {
  for (let waited = 0; waited < ms && alive(pid); waited += 50) await new Promise((r) => setTimeout(r, 50));
  return !alive(pid);
}
