// Devices met before: this installation's identity, the list of remembered devices (which are
// online, Connect, Rename, Forget), a remembered device's request to connect, and the sharer's
// choice to let verified devices in without asking.

import { isolatedName, logFailure, makeActionButton } from './dom.js';

// Where the sharer's choice to let verified devices in without asking is kept.
const AUTO_ACCEPT_KEY = 'dropwave-auto-accept-verified';

// The name a remembered device is shown by: the person's own, or the one it came with.
function deviceName(device) {
    return (device && (device.label || device.name)) || 'Unnamed device';
}

// `events` (optional): changed(devices) after the list is read; connect(identity); accept(),
// decline() for a device that asks; cancel() for this page's own request; forgotten(identities)
// once devices are forgotten (null: all of them).
function createDevicesView(el, win, events = {}) {
    // This installation's identity and the devices it remembers (newest first); null until
    // loaded, or where the page has no IndexedDB: links then use a fresh certificate.
    let identity = null;
    let known = [];
    // Who is reachable: identities online at the service, names found on the LAN, the mode,
    // whether Connect can be offered now, and the device this page is asking.
    let presence = { online: new Set(), lanNames: new Set(), mode: 'online', idle: true, asking: null };
    // The device whose name is being edited.
    let renaming = null;

    function reachable(device) {
        if (presence.mode === 'online') {
            return presence.online.has(device.identity) ? 'Online' : '';
        }
        return device.name && presence.lanNames.has(device.name) ? 'On this network' : '';
    }

    function actionsOf(device, where) {
        const actions = document.createElement('span');
        actions.className = 'remembered-actions';
        if (presence.mode === 'online' && where !== '') {
            const connect = makeActionButton('button-primary remembered-connect', 'fa-solid fa-plug', ' Connect',
                () => events.connect(device.identity));
            connect.disabled = !presence.idle || presence.asking !== null;
            actions.append(connect);
        }
        actions.append(
            makeActionButton('button-primary remembered-rename', 'fa-solid fa-pen', ' Rename', () => startRename(device)),
            makeActionButton('button-danger remembered-forget', 'fa-solid fa-trash', ' Forget', () => forgetOne(device)));
        return actions;
    }

    function renameField(device) {
        const form = document.createElement('form');
        form.className = 'remembered-rename-form';
        const input = document.createElement('input');
        input.type = 'text';
        input.maxLength = 64;
        input.value = deviceName(device) === 'Unnamed device' ? '' : deviceName(device);
        input.setAttribute('aria-label', 'Name of the device');
        const save = document.createElement('button');
        save.type = 'submit';
        save.className = 'button-primary';
        save.textContent = 'Save';
        const cancel = makeActionButton('button-primary', 'fa-solid fa-xmark', ' Cancel', () => {
            renaming = null;
            show();
        });
        cancel.type = 'button';
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            renaming = null;
            if (identity) {
                identity.rename(device.identity, input.value).then(refresh, logFailure('Renaming the device'));
            }
        });
        form.append(input, save, cancel);
        setTimeout(() => input.focus(), 0);
        return form;
    }

    function show() {
        const items = known.map((device) => {
            const item = document.createElement('li');
            item.className = 'remembered-device';
            if (renaming === device.identity) {
                item.append(renameField(device));
                return item;
            }
            const name = isolatedName(deviceName(device));
            name.className = 'remembered-name';
            const state = document.createElement('span');
            state.className = device.verified ? 'verified-badge' : 'not-verified';
            state.textContent = device.verified ? 'Verified' : 'Not verified';
            const details = document.createElement('span');
            details.className = 'remembered-details';
            const at = device.address ? `${device.address}, ` : '';
            details.textContent = `${at}last seen ${new Date(device.lastSeen).toLocaleString()}`;
            const where = reachable(device);
            item.append(name, state);
            if (where) {
                const badge = document.createElement('span');
                badge.className = 'remembered-online';
                badge.textContent = where;
                item.append(badge);
            }
            item.append(details, actionsOf(device, where));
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
        const count = known.filter((device) => reachable(device) !== '').length;
        el.rememberedOnline.textContent = count > 0 ? ` (${count} ${presence.mode === 'online' ? 'online' : 'here'})` : '';
    }

    // Who is reachable now (see `presence` above; any field left out stays).
    function setPresence(change) {
        presence = { ...presence, ...change };
        show();
    }

    function startRename(device) {
        renaming = device.identity;
        show();
    }

    function forgetOne(device) {
        if (!identity) {
            return;
        }
        identity.forget(device.identity).then(() => {
            forgotten([device.identity]);
            refresh();
        }, logFailure('Forgetting the device'));
    }

    function forgotten(identities) {
        if (events.forgotten) {
            events.forgotten(identities);
        }
    }

    // A remembered device asks to connect: who, with Accept and Decline.
    function showRequest(device) {
        el.presenceRequestText.replaceChildren(isolatedName(deviceName(device)),
            device.verified ? ' (verified) wants to connect to this device.' : ' wants to connect to this device.');
        el.presenceRequest.classList.remove('hidden');
    }

    function hideRequest() {
        el.presenceRequest.classList.add('hidden');
    }

    // This page asks a remembered device: it waits, with Cancel.
    function showWaiting(device) {
        el.presenceWaitingText.replaceChildren('Waiting for ', isolatedName(deviceName(device)), ' to accept...');
        el.presenceWaiting.classList.remove('hidden');
    }

    function hideWaiting() {
        el.presenceWaiting.classList.add('hidden');
    }

    function refresh() {
        if (!identity) {
            return;
        }
        identity.all().then((devices) => {
            known = devices;
            if (renaming !== null && !known.some((device) => device.identity === renaming)) {
                renaming = null;
            }
            show();
            if (events.changed) {
                events.changed(known);
            }
        }, logFailure('Reading the remembered devices'));
    }

    function forget() {
        if (!identity) {
            return;
        }
        identity.clear().then(() => {
            forgotten(null);
            refresh();
        }, logFailure('Forgetting the devices'));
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
        if (events.accept) {
            el.presenceAccept.addEventListener('click', events.accept);
            el.presenceDecline.addEventListener('click', events.decline);
            el.presenceCancel.addEventListener('click', events.cancel);
        }
    }

    return {
        get identity() {
            return identity;
        },
        show, refresh, setIdentity, verifiedNamed, autoAccept, loadAutoAccept, setPresence, showRequest, hideRequest,
        showWaiting, hideWaiting, listen,
    };
}

export { createDevicesView, deviceName };
