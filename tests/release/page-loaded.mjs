// Waits for a host window's page (DevTools endpoint on 127.0.0.1:PORT) to finish loading
// and prints its title and whether the page's script ran.  node page-loaded.mjs PORT [SECONDS]
import { Cdp, waitFor } from '../lib/host.mjs';

const port = Number(process.argv[2]);
const timeout = Number(process.argv[3] || 120) * 1000;
const target = await waitFor(async () => {
  const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
  return list.find((t) => t.type === 'page' && t.url.startsWith('dropwave://app/'));
}, { timeout, interval: 500, what: 'the window\'s page' });
const cdp = await Cdp.connect(target.webSocketDebuggerUrl);
await waitFor(() => cdp.evaluate('document.readyState === "complete"'), { timeout, what: 'the page to load' });
const state = await cdp.evaluate(`({ title: document.title,
  bridge: typeof window.dropwaveHost === 'object',
  socketio: typeof window.io === 'function' })`);
cdp.close();
console.log(`page loaded: ${JSON.stringify(state)}`);
process.exit(state.bridge && state.socketio ? 0 : 1);
