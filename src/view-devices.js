// Devices met before: this installation's identity, the list of remembered devices, and the
// sharer's choice to let verified devices in without asking.

import { isolatedName, logFailure } from './dom.js';

// Where the sharer's choice to let verified devices in without asking is kept.
const AUTO_ACCEPT_KEY = 'dropwave-auto-accept-verified';

function createDevicesView(el, win) {
    // This installation's identity and the devices it remembers (newest first); null until
    // loaded, or where the page has no IndexedDB: links then use a fresh certificate.
    let identity = null;
    let known = [];

    function show() {
        const items = known.map((device) => {
            const item = document.createElement('li');
            item.className = 'remembered-device';
            const name = isolatedName(device.name || 'Unnamed device');
            name.className = 'remembered-name';
            const state = document.createElement('span');
            state.className = device.verified ? 'verified-badge' : 'not-verified';
            state.textContent = device.verified ? 'Verified' : 'Not verified';
            const details = document.createElement('span');
            details.className = 'remembered-details';
            const where = device.address ? `${device.address}, ` : '';
            details.textContent = `${where}last seen ${new Date(device.lastSeen).toLocaleString()}`;
            item.append(name, state, details);
            return item;
        });
        if (items.length === 0) {
            const empty = document.createElement('li');
            empty.className = 'placeholder-text';
            empty.textContent = 'No devices remembered yet.';
            items.push(empty);
        }
        el.rememberedList.replaceChildren(...items);
        el.forgetDevicesBtn.disabled = known.length === 0;
    }

    function refresh() {
        if (!identity) {
            return;
        }
        identity.all().then((devices) => {
            known = devices;
            show();
        }, logFailure('Reading the remembered devices'));
    }

    function forget() {
        if (!identity) {
            return;
        }
        identity.clear().then(refresh, logFailure('Forgetting the devices'));
    }

    function setIdentity(loaded) {
        identity = loaded;
        refresh();
    }

    function verifiedNamed(name) {
        return (name && known.find((device) => device.verified && device.name === name)) || null;
    }

    // Whether a verified device gets in without asking.
    function autoAccept() {
        return el.autoAcceptBox.checked;
    }

    // The sharer's choice, kept across runs.
    function loadAutoAccept() {
        try {
            el.autoAcceptBox.checked = win.localStorage.getItem(AUTO_ACCEPT_KEY) === 'yes';
        } catch (error) {
            logFailure('Reading the auto-accept setting')(error);
        }
    }

    function saveAutoAccept() {
        try {
            win.localStorage.setItem(AUTO_ACCEPT_KEY, el.autoAcceptBox.checked ? 'yes' : 'no');
        } catch (error) {
            logFailure('Keeping the auto-accept setting')(error);
        }
    }

    function listen() {
        el.autoAcceptBox.addEventListener('change', saveAutoAccept);
        el.forgetDevicesBtn.addEventListener('click', forget);
        el.rememberedDevices.addEventListener('toggle', refresh);
    }

    return {
        get identity() {
            return identity;
        },
        show, refresh, setIdentity, verifiedNamed, autoAccept, loadAutoAccept, listen,
    };
}

export { createDevicesView };
