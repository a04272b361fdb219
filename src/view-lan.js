// The LAN card: Share This Device, the devices found on the network, and a device's request
// to connect to this shared one.

import { isPlainObject } from './acked-transfer.js';
import { logFailure, setIconLabel } from './dom.js';
import { shownName } from './format.js';
import { linkCodeSvg } from './share-link.js';

// How long discovery runs before the empty list says that nobody was found yet.
const NOBODY_FOUND_MS = 5000;
const LAN_EMPTY_TEXTS = {
    searching: 'Searching for users...',
    nobody: 'Nobody found yet. Others appear here once they press "Share This Device" on the same network.',
    sharing: 'Others on this network can now find and connect to this device. Devices that share appear here too.',
};
// Addresses from discovery go into a URL: only plain host names, IPv4 and IPv6 literals.
const LAN_HOST = /^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])$/;
// The links to the browser page of this device's LAN server, as the host gives them.
const PAGE_LINK = /^http:\/\/(?:[0-9.]+|\[[0-9A-Fa-f:.]+\]):[0-9]{1,5}\/$/;

// `isSharing()`: whether this device is shared; `events`: toggleShare(), connect(name, host,
// url, button), cancelRequest(), accept(), decline(); `copyText(text, button)`: copies with a
// word beside.
function createLanView(el, isSharing, events, copyText) {
    let nobodyFoundTimer = null;
    let searchingSince = 0;
    let foundAnyone = false;
    // This device's request to connect to a listed one, while it waits: { name, deadline, timer }.
    let request = null;

    function sharedName() {
        return el.lanSharingStatus.querySelector('strong').textContent;
    }

    function setShareState(sharing, name) {
        el.toggleLanShareBtn.querySelector('i').className = sharing ? 'fa-solid fa-stop-circle' : 'fa-solid fa-play-circle';
        el.toggleLanShareBtn.querySelector('span').textContent = sharing ? 'Stop Sharing' : 'Share This Device';
        el.toggleLanShareBtn.classList.toggle('sharing', sharing);
        if (sharing) {
            el.lanSharingStatus.querySelector('strong').textContent = name;
        } else {
            showPageLinks([]);
        }
        el.lanSharingStatus.classList.toggle('hidden', !sharing);
        refreshPlaceholder();
    }

    // Discovery (re)started: the list says when nobody was found for a while.
    function searching() {
        if (searchingSince === 0) {
            searchingSince = Date.now();
            clearTimeout(nobodyFoundTimer);
            nobodyFoundTimer = setTimeout(refreshPlaceholder, NOBODY_FOUND_MS);
        }
        refreshPlaceholder();
    }

    // Looked up among the list's own children: a found name must never reach other elements.
    function findItem(name) {
        const id = `lan-user-${name}`;
        return Array.from(el.lanUserList.children).find((element) => element.id === id) || null;
    }

    // An empty list says what is going on: still searching, nobody found yet, or shared.
    function refreshPlaceholder() {
        if (Array.from(el.lanUserList.children).some((element) => element.classList.contains('lan-user-item'))) {
            return;
        }
        let text = LAN_EMPTY_TEXTS.searching;
        if (isSharing()) {
            text = LAN_EMPTY_TEXTS.sharing;
        } else if (!foundAnyone && searchingSince !== 0 && Date.now() - searchingSince >= NOBODY_FOUND_MS) {
            text = LAN_EMPTY_TEXTS.nobody;
        }
        const placeholder = document.createElement('p');
        placeholder.className = 'placeholder-text';
        placeholder.textContent = text;
        el.lanUserList.replaceChildren(placeholder);
    }

    function onPeerFound(event) {
        const service = event ? event.payload : null;
        if (!isPlainObject(service) || typeof service.name !== 'string') {
            return;
        }
        if (isSharing() && service.name === sharedName()) {
            return;
        }
        const host = String(service.host);
        if (findItem(service.name) || !LAN_HOST.test(host)
            || !Number.isInteger(service.port) || service.port < 1 || service.port > 65535) {
            return;
        }
        foundAnyone = true;
        if (el.lanUserList.querySelector('.placeholder-text')) {
            el.lanUserList.replaceChildren();
        }
        const item = document.createElement('div');
        item.className = 'lan-user-item';
        item.id = `lan-user-${service.name}`;
        const label = document.createElement('span');
        label.className = 'user-name';
        label.textContent = shownName(service.name);
        label.dataset.address = host;
        label.dataset.name = service.name;
        const connectBtn = document.createElement('button');
        connectBtn.className = 'button-primary connect-btn';
        connectBtn.textContent = 'Connect';
        connectBtn.disabled = request !== null;
        connectBtn.onclick = () => events.connect(service.name, host, `http://${host}:${service.port}`, connectBtn);
        item.append(label, connectBtn);
        el.lanUserList.append(item);
    }

    // While this device asks to connect, no other request can start: every Connect is off, and
    // the asked device's item offers Cancel and says how the request stands.
    function showRequest(name) {
        endRequest();
        request = { name, deadline: 0, timer: null };
        for (const button of el.lanUserList.querySelectorAll('.connect-btn')) {
            button.disabled = true;
        }
        const item = findItem(name);
        if (item) {
            const note = document.createElement('span');
            note.className = 'lan-request-note';
            note.textContent = 'Connecting...';
            const cancel = document.createElement('button');
            cancel.className = 'button-danger cancel-request-btn';
            cancel.textContent = 'Cancel';
            cancel.onclick = events.cancelRequest;
            item.querySelector('.connect-btn').classList.add('hidden');
            item.append(note, cancel);
        }
    }

    // The asked device has the request: it answers within `ms`, or the request ends.
    function requestWaiting(ms) {
        if (!request) {
            return;
        }
        request.deadline = Date.now() + ms;
        const shown = request;
        const tick = () => {
            if (request !== shown) {
                return;
            }
            const note = findItem(shown.name)?.querySelector('.lan-request-note');
            const left = Math.max(0, Math.ceil((shown.deadline - Date.now()) / 1000));
            if (note) {
                note.textContent = `Waiting for an answer: ${left} s`;
            }
            shown.timer = setTimeout(tick, 1000);
        };
        tick();
    }

    function endRequest() {
        if (!request) {
            return;
        }
        clearTimeout(request.timer);
        const item = findItem(request.name);
        request = null;
        if (item) {
            for (const part of item.querySelectorAll('.lan-request-note, .cancel-request-btn')) {
                part.remove();
            }
            item.querySelector('.connect-btn').classList.remove('hidden');
        }
        for (const button of el.lanUserList.querySelectorAll('.connect-btn')) {
            button.disabled = false;
        }
    }

    function onPeerLost(event) {
        const service = event ? event.payload : null;
        if (!isPlainObject(service)) {
            return;
        }
        const item = findItem(String(service.name));
        if (item) {
            item.remove();
        }
        refreshPlaceholder();
    }

    // While sharing: the browser page's link for each address this device is reachable at, as
    // text and as a QR code, each with Copy Link; none otherwise.
    function showPageLinks(links) {
        const shown = Array.isArray(links) ? links.filter((link) => typeof link === 'string' && PAGE_LINK.test(link)) : [];
        el.lanPageLinkList.replaceChildren(...shown.map(pageLinkItem));
        el.lanPageLinks.classList.toggle('hidden', shown.length === 0);
    }

    function pageLinkItem(link) {
        const item = document.createElement('div');
        item.className = 'share-link lan-page-link';
        const qr = document.createElement('div');
        qr.className = 'share-link-qr';
        const text = document.createElement('p');
        text.className = 'share-link-text';
        text.textContent = link;
        const copy = document.createElement('button');
        copy.className = 'button-primary';
        setIconLabel(copy, 'fa-solid fa-link', ' Copy Link');
        copy.addEventListener('click', () => copyText(link, copy));
        const row = document.createElement('div');
        row.className = 'copy-row';
        row.append(copy);
        item.append(qr, text, row);
        linkCodeSvg(document, link).then((svg) => {
            if (svg !== null) {
                qr.replaceChildren(svg);
            }
        }, logFailure('Drawing the page link as a QR code'));
        return item;
    }

    // The names of the devices found on the LAN now.
    function foundNames() {
        return new Set(Array.from(el.lanUserList.querySelectorAll('.user-name'), (label) => label.dataset.name || ''));
    }

    function showConsent(parts) {
        el.lanConsentText.replaceChildren(...parts);
        el.lanConsent.classList.remove('hidden');
    }

    function hideConsent() {
        el.lanConsent.classList.add('hidden');
    }

    function listen() {
        el.toggleLanShareBtn.addEventListener('click', events.toggleShare);
        el.lanConsentAccept.addEventListener('click', events.accept);
        el.lanConsentDecline.addEventListener('click', events.decline);
    }

    return {
        sharedName, setShareState, searching, refreshPlaceholder, onPeerFound, onPeerLost, foundNames, showPageLinks,
        showConsent, hideConsent, showRequest, requestWaiting, endRequest, listen,
    };
}

export { createLanView };
