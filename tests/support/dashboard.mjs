// Starts `trevik dashboard` on a port the kernel picks (port 0) and resolves
// with the child and the base URL that its listening line names, so that no
// other process can take the port between choosing it and binding it.
import { spawn } from 'node:child_process';

export function startDashboard(program, env) {
  const child = spawn(program, ['dashboard', '--port', '0', '--no-open'], {
    env, stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (data) => {
      text += data;
      const match = /trevik dashboard listening on (http:\/\/127\.0\.0\.1:\d+) \(Ctrl-C to stop\)/.exec(text);
      if (match) resolve({ child, base: match[1] });
    });
    child.on('exit', (code) => reject(new Error(`dashboard exited with ${code}: ${text}`)));
  });
}
