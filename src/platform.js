// What the page asks of the place it runs in: its settings, and each feature of its host,
// present or absent (null). Two places: the app's window, over the bridge the host injects
// before any page script runs, and a plain browser, with web APIs only.

import { isPlainObject } from './acked-transfer.js';
import { saveReceivedAll, saveReceivedFile, saveReceivedFolder, saveWays } from './browser-save.js';
import { iceEntries, staticIceServers } from './ice-servers.js';

// Where the signaling service at the page's own origin tells a browser page its ICE settings.
const PAGE_CONFIG_PATH = '/page-config.json';
const DEFAULT_LAN_PORT = 3004;
const STUN_URL = /^stuns?:[^\s,]+$/;
const MAX_CONFIG_SERVERS = 4;

const logFailure = (what) => (error) => console.warn(`${what} failed:`, error);

// The settings every platform gives, from the host's or the service's keys.
function settingsOf(raw) {
    return {
        signalingUrl: typeof raw.signalingUrl === 'string' ? raw.signalingUrl : '',
        // The port every LAN sharer serves: the host may name it, 3004 otherwise.
        lanPort: Number.isInteger(raw.lanPort) ? raw.lanPort : DEFAULT_LAN_PORT,
        // The host's per-run secret for the sharer's seat on its own LAN server.
        lanSeat: typeof raw.lanSeat === 'string' ? raw.lanSeat : '',
        deviceName: typeof raw.deviceName === 'string' ? raw.deviceName : '',
        // Online links: the STUN server and a fixed relay, where set.
        iceServers: staticIceServers(raw),
        // A page that a LAN sharer's server gave: { name } of the sharer; null elsewhere.
        lanShare: null,
    };
}

// The app's window. `bridge`: window.dropwaveHost ({ invoke, event: { listen }, settings }).
function hostPlatform(bridge) {
    const invoke = bridge.invoke.bind(bridge);
    const listen = bridge.event.listen.bind(bridge.event);
    // A host event's payload, as the views take it.
    const on = (name, handler) => {
        listen(name, handler).catch(logFailure(`Listening for ${name}`));
    };
    return {
        kind: 'host',
        settings: settingsOf(bridge.settings || {}),
        ready: null,
        // The window's notifications are on unless the person turned them off.
        notifyByDefault: true,
        host: { invoke, listen },
        // LAN presence and the sharer's own server.
        lan: {
            startDiscovery: () => invoke('start-lan-discovery', {}),
            startBroadcast: () => invoke('start-lan-broadcast', {}),
            stop: () => invoke('stop_lan_services', {}),
            // While sharing: the links to the browser page the LAN server serves.
            pageLinks: () => invoke('lan-page-links', {}),
            onPeerFound: (handler) => on('peer-found', handler),
            onPeerLost: (handler) => on('peer-lost', handler),
            onBroadcastDropped: (handler) => on('lan-broadcast-dropped', handler),
        },
        // The host-to-host path and the host's own chooser: its engine speaks to the host.
        direct: { invoke, listen },
        // Saving a received file: the host writes downloads itself and says where.
        saving: {
            saveFolder: (url, name) => invoke('save_folder', { url, name }),
            open: (path) => invoke('open_download', { path }),
            showInFolder: (path) => invoke('show_download_in_folder', { path }),
            getFolder: () => invoke('get_download_folder', {}),
            chooseFolder: () => invoke('choose_download_folder', {}),
            onSaved: (handler) => on('download-saved', handler),
            onFailed: (handler) => on('download-failed', handler),
        },
        files: {
            onFolderRefused: (handler) => on('folder-refused', handler),
        },
        // Links in chat, opened in the desktop's browser.
        links: {
            open: (url) => invoke('open_link', { url }),
        },
        // The host asks the page before it closes the window.
        closeGuard: {
            set: (reason) => invoke('set_close_guard', { reason }),
            closeWindow: () => invoke('close_window', {}),
            onCloseRequested: (handler) => on('close-requested', handler),
        },
    };
}

// The ICE settings the service at `origin` gives its browser pages; none when it gives none.
async function loadPageConfig(fetchFn, origin) {
    if (typeof fetchFn !== 'function' || typeof origin !== 'string' || !/^https?:\/\//.test(origin)) {
        return {};
    }
    try {
        const response = await fetchFn(`${origin}${PAGE_CONFIG_PATH}`, { cache: 'no-cache', credentials: 'omit' });
        if (!response.ok) {
            return {};
        }
        const config = await response.json();
        return isPlainObject(config) ? config : {};
    } catch (error) {
        logFailure('Reading the page configuration')(error);
        return {};
    }
}

// The STUN entries of the service's `iceServers` list (docs/browser-page.md); anything else
// in it is left out: relays come per session, with their credentials, from the service.
function configIceServers(config) {
    return iceEntries(config, STUN_URL, MAX_CONFIG_SERVERS, false);
}

// The share a LAN sharer's server names in its settings (docs/browser-page.md): this page then
// joins that share only, and links without any server (no STUN).
function lanShareOf(config) {
    if (!isPlainObject(config) || !isPlainObject(config.lan)) {
        return null;
    }
    return { name: typeof config.lan.name === 'string' ? config.lan.name : '' };
}

// Saving in the page itself (docs/browser-saving.md): `inPage` tells it from the host's.
// Call each from the click that asked for it, before any other await: the pickers need it.
function browserSaving(win) {
    return {
        inPage: true,
        ways: () => saveWays(win),
        saveFile: (blob, name, onProgress) => saveReceivedFile(blob, name, { win, onProgress }),
        saveFolder: (blob, name, onProgress) => saveReceivedFolder(blob, name, { win, onProgress }),
        // Save all of several: `handlers` { onProgress(index, bytes), onItem(index, result, error) }.
        saveAll: (items, handlers) => saveReceivedAll(items, { win, ...handlers }),
    };
}

// A plain browser: the signaling service is the page's own origin, and what only a host can
// do (LAN, the direct path, the host's chooser, its opener for links, the close guard) is
// absent; the page saves what it received itself.
function browserPlatform(win) {
    const origin = win.location && typeof win.location.origin === 'string' ? win.location.origin : '';
    const settings = settingsOf({ signalingUrl: /^https?:\/\//.test(origin) ? origin : '' });
    const fetchFn = typeof win.fetch === 'function' ? win.fetch.bind(win) : null;
    const ready = loadPageConfig(fetchFn, origin).then((config) => {
        // Only the STUN servers are taken from the service; the rest stays the page's own.
        settings.iceServers = configIceServers(config);
        settings.lanShare = lanShareOf(config);
        return settings;
    });
    return {
        kind: 'browser',
        settings,
        ready,
        // A browser asks for the permission only when the person turns notifications on.
        notifyByDefault: false,
        host: null,
        lan: null,
        direct: null,
        saving: browserSaving(win),
        files: null,
        links: null,
        closeGuard: null,
    };
}

// The platform of the window the page runs in.
function createPlatform(win) {
    const bridge = win.dropwaveHost;
    if (bridge && typeof bridge.invoke === 'function' && bridge.event && typeof bridge.event.listen === 'function') {
        return hostPlatform(bridge);
    }
    return browserPlatform(win);
}

export { PAGE_CONFIG_PATH, createPlatform, hostPlatform, browserPlatform, loadPageConfig, configIceServers, lanShareOf };
