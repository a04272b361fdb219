// LAN mode: sharing this device (its own server, where askers wait for consent, and the links
// to its browser page), and joining a shared device: from the app's list of those found, or
// from the browser page that device's server gave.

import { isPlainObject } from './acked-transfer.js';
import { CONSENT_TIMEOUT_MS } from './consent.js';
import { isolatedName, logFailure } from './dom.js';
import { setPeer } from './session.js';

const LAN_CONNECT_ATTEMPTS = 3;
// A LAN request the asked device never answers ends a little after that device's own limit.
const LAN_REQUEST_SLACK_MS = 5000;

// `platform`: where the page runs; `sessions`: the session list; `signaling`: the page's
// signaling connection; `setup`, `lan`: the views; `updateStatus(...parts)`: the status line;
// `active()`: whether the page is in LAN mode; `location`: the page's (a browser page asks the
// sharer at its own origin); `events`: reset() ends the session and shows the setup again.
function createLanMode({ platform, sessions, signaling, setup, lan, updateStatus, active, location, events }) {
    const { settings } = platform;
    const current = () => sessions.current;
    const localSignalingUrl = `http://127.0.0.1:${settings.lanPort}`;
    let isLanSharing = false;

    // ---- Mode

    function startLanDiscovery() {
        platform.lan.startDiscovery().catch(logFailure('Starting LAN discovery'));
        lan.searching();
    }

    // The page has just come to LAN mode (or starts it over), the signaling connection gone.
    function enter() {
        if (joinView !== null) {
            joinAttempt = null;
            joinView.show();
            updateStatus('Ready to ask ', sharerLabel(), ' to connect.');
            return;
        }
        setup.switchModeView('lan');
        updateStatus('Ready to share or discover on the local network.');
        startLanDiscovery();
        if (isLanSharing) {
            rejoinOwnServer();
        }
    }

    // The page goes online: the host's LAN services stop, and this device is shared no more.
    function leave() {
        if (platform.lan) {
            platform.lan.stop().catch(logFailure('Stopping the LAN services'));
        }
        isLanSharing = false;
        lan.setShareState(false, '');
    }

    // ---- Sharing this device

    // Whether this device is shared, and whether it is so in LAN mode (where askers need consent).
    function shared() {
        return isLanSharing;
    }

    function sharing() {
        return active() && isLanSharing;
    }

    // The host's per-run secret: with it, and only with it, this page takes the sharer's seat
    // on its own LAN server. A fresh object per attempt: the client keeps the one it is given.
    function ownServerAuth() {
        return settings.lanSeat !== '' ? { seat: settings.lanSeat } : null;
    }

    // Entering LAN mode drops the signaling connection; a device that is still shared goes
    // back to its own server, or nobody could reach it while the page says it is shared.
    function rejoinOwnServer() {
        const name = lan.sharedName();
        const stillWanted = () => active() && isLanSharing;
        signaling.connectWithAttempts(localSignalingUrl, LAN_CONNECT_ATTEMPTS, stillWanted, ownServerAuth()).then(() => {
            updateStatus(`Sharing as "${name}"`);
        }, () => {
            if (stillWanted()) {
                updateStatus('Error: Could not connect to local server.');
            }
        });
    }

    async function toggleShare() {
        setup.clearNotice();
        if (isLanSharing) {
            await platform.lan.stop();
            signaling.disconnect();
            isLanSharing = false;
            lan.setShareState(false, '');
            updateStatus('Sharing stopped. Now searching...');
            startLanDiscovery();
            return;
        }
        updateStatus('Starting broadcast...');
        const result = await platform.lan.startBroadcast();
        if (!isPlainObject(result) || result.success !== true) {
            updateStatus(`Error: ${isPlainObject(result) ? result.error : result}`);
            return;
        }
        const name = String(result.name);
        isLanSharing = true;
        lan.setShareState(true, name);
        updateStatus('This device is now discoverable. Connecting to self...');
        try {
            await signaling.connect(localSignalingUrl, ownServerAuth());
        } catch (error) {
            logFailure('Connecting to the own LAN server')(error);
            updateStatus('Error: Could not connect to local server.');
            return;
        }
        updateStatus(`Sharing as "${name}"`);
        platform.lan.pageLinks().then((links) => {
            if (isLanSharing) {
                lan.showPageLinks(links);
            }
        }, logFailure('Asking for the page links'));
    }

    // The host could not keep this device announced (its name was taken over and over): the
    // person learns why nobody can find it; stopping and sharing again starts afresh.
    function broadcastDropped(event) {
        const info = event ? event.payload : null;
        if (!isLanSharing || !isPlainObject(info)) {
            return;
        }
        updateStatus(`Error: This device is no longer announced on the network: ${String(info.error)}`);
    }

    // ---- Joining a shared device from the list

    // This device's request to connect to a shared one, until it is answered, fails, times
    // out or is cancelled: { name, timer }.
    let lanRequest = null;

    async function connect(name, host, url) {
        setup.clearNotice();
        endRequest();
        const request = { name, timer: null };
        lanRequest = request;
        lan.showRequest(name);
        updateStatus('Connecting to ', isolatedName(name), '...');
        await platform.lan.stop();
        if (isLanSharing) {
            lan.setShareState(false, '');
            isLanSharing = false;
        }
        if (lanRequest !== request) {
            return;
        }
        setPeer(sessions.open(), name, host);
        const auth = () => (settings.deviceName ? { name: settings.deviceName } : null);
        const stillWanted = () => lanRequest === request;
        signaling.connectWithAttempts(url, LAN_CONNECT_ATTEMPTS, stillWanted, auth()).then(() => {
            if (!stillWanted() || current().link) {
                return;
            }
            updateStatus('Waiting for ', isolatedName(name), ' to accept...');
            // The asked device turns the request away by itself after its limit; one that says
            // nothing is given up on a little later.
            lan.requestWaiting(CONSENT_TIMEOUT_MS);
            request.timer = setTimeout(() => {
                if (stillWanted()) {
                    onJoinDeclined(true);
                }
            }, CONSENT_TIMEOUT_MS + LAN_REQUEST_SLACK_MS);
        }, () => {
            if (!stillWanted()) {
                return;
            }
            endRequest();
            updateStatus('Connection failed after multiple attempts.');
            startLanDiscovery();
        });
    }

    // The request is over, whatever ended it: every Connect is usable again.
    function endRequest() {
        if (lanRequest) {
            clearTimeout(lanRequest.timer);
            lanRequest = null;
            lan.endRequest();
        }
    }

    // The person gave up waiting: leaving the asked device's server withdraws the request there.
    function cancelRequest() {
        if (!lanRequest) {
            return;
        }
        const { name } = lanRequest;
        endRequest();
        signaling.disconnect();
        setPeer(current(), '', '');
        updateStatus('Request to ', isolatedName(name), ' cancelled.');
        startLanDiscovery();
    }

    // ---- Joining a LAN share from its browser page

    // The page's join view, on a page that a LAN sharer's server gave (null elsewhere), and
    // the attempt of the moment (null when none): answers to an older one are dropped.
    let joinView = null;
    let joinAttempt = null;

    function useJoinView(view) {
        joinView = view;
    }

    function sharerLabel() {
        return settings.lanShare.name ? isolatedName(settings.lanShare.name) : 'the sharing device';
    }

    // Asks the sharer at the page's own origin, under `name`, as an app joiner does.
    function askToJoin(name) {
        const attempt = {};
        joinAttempt = attempt;
        const stillWanted = () => joinAttempt === attempt;
        setPeer(sessions.open(), settings.lanShare.name, location.hostname);
        updateStatus('Asking ', sharerLabel(), ' to connect...');
        signaling.connectWithAttempts(settings.signalingUrl, LAN_CONNECT_ATTEMPTS, stillWanted, { name }).then((connection) => {
            if (!stillWanted()) {
                return;
            }
            connection.on('disconnect', (reason) => {
                // The sharer stopped sharing or went away before it accepted.
                if (reason !== 'io client disconnect' && stillWanted() && !current().link) {
                    joinAttempt = null;
                    joinView.setAsking(false);
                    updateStatus('The connection to ', sharerLabel(), ' was lost before it accepted.');
                }
            });
            if (!current().link) {
                updateStatus('Waiting for ', sharerLabel(), ' to accept...');
            }
        }, (error) => {
            if (!stillWanted()) {
                return;
            }
            joinAttempt = null;
            joinView.setAsking(false);
            const reason = error && typeof error.message === 'string' && error.message ? error.message : 'no answer.';
            updateStatus('Could not ask ', sharerLabel(), ' to connect: ', reason);
        });
    }

    // Cancel while waiting: the request goes with the connection, and the sharer's prompt too.
    function cancelJoin() {
        events.reset();
        updateStatus('Request cancelled.');
    }

    // ---- Declined

    // The shared device said no, for a joiner in LAN mode; a sharer is asked, never answered.
    function joinDeclined(unanswered) {
        if (active() && !isLanSharing) {
            onJoinDeclined(unanswered);
        }
    }

    // On the joiner's page: the sharer said no (or nobody answered); the list stays usable.
    function onJoinDeclined(unanswered) {
        endRequest();
        const { name } = current();
        const who = name ? isolatedName(name) : 'The other device';
        signaling.disconnect();
        updateStatus(who, unanswered ? ' did not answer the connection request.' : ' declined the connection.');
        if (joinView !== null) {
            joinAttempt = null;
            joinView.setAsking(false);
            return;
        }
        startLanDiscovery();
    }

    return {
        enter,
        leave,
        shared,
        sharing,
        toggleShare,
        broadcastDropped,
        connect,
        endRequest,
        cancelRequest,
        useJoinView,
        askToJoin,
        cancelJoin,
        joinDeclined,
    };
}

export { createLanMode };
