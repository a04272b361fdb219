import { isPlainObject } from './acked-transfer.js';
import { createAttention } from './attention.js';
import { CONSENT_TIMEOUT_MS, createConsent } from './consent.js';
import { openDeviceIdentity } from './device-identity.js';
import { isolatedName, logFailure, pageElements } from './dom.js';
import { shownName } from './format.js';
import { createIdentityCheck } from './identity-check.js';
import { PRESENCE_PROTOCOL } from './pairing-secret.js';
import { PeerLink } from './peer-link.js';
import { createPlatform } from './platform.js';
import { createPresence } from './presence.js';
import { openReceivedStore, prefersFiles, whenOpen } from './received-store.js';
import { endIdentity } from './safety-number.js';
import { NO_SESSION, SessionList } from './session.js';
import { codeFromHash, readJoinInput, serviceOrigin } from './share-link.js';
import { createSignaling } from './signaling.js';
import { createTransfers } from './transfers.js';
import { createChatView } from './view-chat.js';
import { createCloseGuard } from './view-close.js';
import { createDevicesView, deviceName } from './view-devices.js';
import { createDropOverlay } from './view-drop.js';
import { createFileItems } from './view-files.js';
import { createLanView } from './view-lan.js';
import { createLanJoinView } from './view-lan-join.js';
import { createSavingView } from './view-saving.js';
import { createSessionHeader } from './view-session.js';
import { createSetupView } from './view-setup.js';

// The app's window or a plain browser: the host's settings and features come through it only.
const platform = createPlatform(window);
const { settings } = platform;

const LOCAL_SIGNALING_URL = `http://127.0.0.1:${settings.lanPort}`;
const LAN_CONNECT_ATTEMPTS = 3;
const SIX_DIGITS = /^[0-9]{6}$/;
// Reconnecting to the public server while the setup view shows: first after 1 s, then
// doubling up to 15 s.
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 15000;
const OFFLINE_TEXT = 'Could not connect to public server. Trying again...';
// A peer link that did not open: both pages give up and say so.
const LINK_FAILED_TEXT = 'Could not reach the other device directly. A firewall or network setting may block '
    + 'direct connections; try another network.';
// The service's answers to a join whose code names no session, and to a code that ran out.
const UNKNOWN_CODE_MESSAGES = ['Session not found. Check the code and try again.', 'Invalid session code.'];
const CODE_EXPIRED_MESSAGE = 'Your session code has expired. Create a new one.';
const CODE_NOT_ACTIVE_TEXT = 'This code is not active. Ask for a new one.';
// A LAN request the asked device never answers ends a little after that device's own limit.
const LAN_REQUEST_SLACK_MS = 5000;

document.addEventListener('DOMContentLoaded', () => {
    let currentMode = 'online';
    let isLanSharing = false;
    // The peers of the moment (one at most): everything the page holds for each.
    const sessions = new SessionList();
    const current = () => sessions.current;

    const el = pageElements(document);
    const attention = createAttention(window, el.notifyToggle, { onByDefault: platform.notifyByDefault });
    const setup = createSetupView(el, settings.signalingUrl, {
        online: () => switchToOnlineMode(),
        lan: () => switchToLanMode(),
        create: () => createSession(),
        cancelCode: () => cancelCode(),
        join: (code) => joinSession(code),
        showHistory: () => showEndedSession(),
        back: () => setup.showSetup(),
    });
    const updateStatus = setup.updateStatus;
    const lan = createLanView(el, () => isLanSharing, {
        toggleShare: () => {
            toggleLanShare().catch(logFailure('Sharing on the LAN'));
        },
        connect: (name, host, url) => {
            connectToLanUser(name, host, url).catch(logFailure(`Connecting to ${name}`));
        },
        cancelRequest: () => cancelLanRequest(),
        accept: () => consent.answer(current().consent, 'accept'),
        decline: () => consent.answer(current().consent, 'decline'),
    }, setup.copyText);
    // A page that a LAN sharer's server gave joins that share only: made once the settings say so.
    let lanJoin = null;
    const devices = createDevicesView(el, window, {
        changed: (known) => presence.setDevices(known),
        connect: (identity) => connectToRemembered(identity),
        accept: () => presence.answer(true),
        decline: () => presence.answer(false),
        cancel: () => cancelAsking(),
        forgotten: (identities) => saving.forget(identities),
    });
    const header = createSessionHeader(el, {
        verify: () => identityCheck.markVerified(),
        acceptChanged: () => identityCheck.acceptChanged(),
        end: () => endSession(),
    });
    const chat = createChatView(el, platform.links, {
        send: (text) => sendText(text),
        chooseFiles: () => transfers.chooseFiles(chat.chooseFiles),
        filesChosen: (chosen) => transfers.filesChosen(chosen),
        chooseFolder: () => transfers.chooseFolder(chat.chooseFolder),
        folderChosen: (chosen) => transfers.folderChosen(chosen),
    });
    const saving = createSavingView(el, window, platform.saving);
    const files = createFileItems(chat, attention, platform.saving, {
        cancel: (id) => transfers.cancel(id),
        save: (id) => transfers.save(id),
        saved: (id, release) => transfers.saved(id, release),
        canRetry: (record) => transfers.canRetry(record),
        retry: (record) => transfers.retry(record),
        autoSave: () => saving.autoSaves(peerIdentity(current()), current().verified),
        peerName: () => peerName(current()),
        changed: () => closeGuard.update(),
    });
    const consent = createConsent({
        sessions, lan, devices, updateStatus, events: { accepted: (peerId) => createPeerConnection(true, peerId, null) },
    });
    const identityCheck = createIdentityCheck({
        sessions,
        header,
        chat,
        devices,
        events: {
            turnAway: (name) => turnAway(name),
            known: (link, record) => onPeerKnown(link, record),
            verified: (session) => saving.showFor(peerIdentity(session), session.verified),
        },
    });
    const closeGuard = createCloseGuard(el, platform.closeGuard, files.closeLoss, {
        live: () => current().live, goodbye: () => sayClosing(),
    });
    const transfers = createTransfers({
        platform,
        sessions,
        files,
        // Some browsers' pages store received files as files where they can; the app's window never.
        receivedStore: whenOpen(openReceivedStore({ files: platform.kind === 'browser' && prefersFiles() })),
        online: () => currentMode === 'online',
        updateStatus,
    });
    const drop = createDropOverlay(el, window, () => canSendNow(), {
        dropped: (droppedFiles, folders) => transfers.dropped(droppedFiles, folders),
        refused: () => updateStatus('Nothing was sent: files can be sent only during a session.'),
    });

    // ---- Views

    // The other device of a session: its certificate's identity, and its name where known.
    function peerIdentity(session) {
        return session.peer ? session.peer.peer.identity : null;
    }

    function peerName(session) {
        return session.name || (session.peer ? session.peer.peer.name : '') || '';
    }

    function showConnectedView() {
        chat.setEnded(false);
        setup.showConnected();
    }

    function showEndedSession() {
        chat.setEnded(true);
        setup.showHistory();
        chat.scrollToEnd();
    }

    // ---- Signaling

    // What the signaling server says, for the session of the moment.
    const signalingEvents = {
        roomCreated: (code) => {
            setup.showCode(code);
            updateStatus('Code created...');
        },
        errorMessage: (message) => {
            const joining = joinPending;
            joinPending = false;
            setup.setButtonsEnabled(true);
            if (joining && UNKNOWN_CODE_MESSAGES.includes(message)) {
                setup.markJoinCode(CODE_NOT_ACTIVE_TEXT);
                updateStatus(CODE_NOT_ACTIVE_TEXT);
                return;
            }
            if (message === CODE_EXPIRED_MESSAGE) {
                setup.forgetCode();
            }
            updateStatus(message);
        },
        peerJoined: (connection, data) => {
            if (sharingOnLan()) {
                consent.ask(connection, data);
                return;
            }
            const answered = currentMode === 'online' ? presence.takeAnswered() : null;
            if (answered) {
                setPeer(sessions.open(), answered.record.name || '', '');
            }
            createPeerConnection(true, data.peerId, null);
            if (answered) {
                current().rememberedAs = answered.record;
                current().expectedIdentity = answered.trusted ? answered.record.identity : null;
            }
        },
        // A shared device makes every offer itself, after its person accepted: an offer sent
        // to it would be a way in without asking.
        offer: (data) => {
            if (!sharingOnLan()) {
                createPeerConnection(false, data.from, data.offer);
            }
        },
        joinDeclined: (unanswered) => {
            if (currentMode === 'offline-lan' && !isLanSharing) {
                onJoinDeclined(unanswered);
            }
        },
        answer: (answer) => {
            const { link } = current();
            if (link) {
                link.applyAnswer(answer);
            }
        },
        candidate: (candidate) => {
            const { link } = current();
            if (link) {
                link.addCandidate(candidate);
            }
        },
        // The link decides what the news means for it (a live link outlasts the server).
        presence: (data) => presence.onPresence(data),
        presenceRequest: (data) => presence.onRequest(data),
        presenceCancel: (data) => presence.onCancel(data),
        presenceResult: (data) => presence.onResult(data),
        peerLeft: () => {
            const { link } = current();
            if (link) {
                link.peerLeft();
                return;
            }
            updateStatus('Peer has left the session.');
            resetToSetupView('left');
        },
    };
    const signaling = createSignaling({
        online: () => currentMode === 'online', url: settings.signalingUrl, events: signalingEvents,
    });

    // ---- Remembered devices online

    const presence = createPresence({
        emit: (name, payload) => {
            if (currentMode === 'online') {
                signaling.emit(name, payload);
            }
        },
        store: () => devices.identity,
        autoAccept: () => devices.autoAccept(),
        busy: () => current().link !== null,
        events: {
            changed: () => showPresence(),
            request: (record) => {
                devices.showRequest(record);
                updateStatus(isolatedName(deviceName(record)), ' asks to connect: accept or decline.');
                attention.message(`${deviceName(record)} asks to connect`);
            },
            requestEnded: () => devices.hideRequest(),
            accepted: (record) => {
                const session = sessions.open();
                setPeer(session, record.name || '', '');
                session.rememberedAs = record;
                updateStatus('Connecting to ', isolatedName(deviceName(record)), '...');
            },
            refused: (message) => updateStatus(message),
            stored: () => devices.refresh(),
        },
    });

    // Which remembered devices are reachable, and this page's own request.
    function showPresence() {
        const online = currentMode === 'online';
        devices.setPresence({
            online: online ? presence.onlineIdentities() : new Set(),
            lanNames: online ? new Set() : lan.foundNames(),
            mode: online ? 'online' : 'lan',
            idle: onlineIdle() && signaling.connected,
            asking: presence.askingFor() ? presence.askingFor().identity : null,
        });
        const asking = presence.askingFor();
        if (asking) {
            devices.showWaiting(asking);
        } else {
            devices.hideWaiting();
        }
    }

    function connectToRemembered(identity) {
        if (!serverReachable()) {
            return;
        }
        if (presence.connect(identity)) {
            updateStatus('Asking the other device to connect...');
        }
    }

    // The service has no word for withdrawing a request: a new connection ends it, and the
    // other side is told.
    function cancelAsking() {
        if (!presence.askingFor()) {
            return;
        }
        presence.connectionClosed();
        connectOnline(true);
    }

    // The other end is remembered under a safety number shown: the pairing secret may be
    // agreed with it.
    function onPeerKnown(link, record) {
        const session = current();
        if (link !== session.link || !session.agreement) {
            return;
        }
        const own = endIdentity(link.descriptions().local);
        session.agreement.identified(own, record.identity, record.secret)
            .catch(logFailure('Agreeing on the pairing secret'));
    }

    // ---- Online mode

    // While online and not in a session, a lost or refused server connection is tried again
    // with growing pauses; Create, Join or the Online tab try at once.
    let reconnectTimer = null;
    let reconnectDelay = RECONNECT_FIRST_MS;

    function onlineIdle() {
        return currentMode === 'online' && current().link === null;
    }

    function scheduleReconnect() {
        clearTimeout(reconnectTimer);
        reconnectTimer = setTimeout(() => {
            if (onlineIdle() && !signaling.connected) {
                connectOnline(false);
            }
        }, reconnectDelay);
        reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
    }

    function connectOnline(announce) {
        clearTimeout(reconnectTimer);
        if (announce) {
            updateStatus('Connecting to public server...');
        }
        signaling.connect().then((connection) => {
            reconnectDelay = RECONNECT_FIRST_MS;
            setup.showOfflineHint(false);
            updateStatus('Ready. Create or join a session.');
            setup.setButtonsEnabled(true);
            presence.connectionOpened();
            joinLinkedCode();
            connection.on('disconnect', (reason) => {
                if (signaling.isCurrent(connection)) {
                    presence.connectionClosed();
                }
                // The page's own disconnect (a new connection, End Session) is no loss.
                if (reason === 'io client disconnect' || !signaling.isCurrent(connection) || !onlineIdle()) {
                    return;
                }
                // The code shown belonged to that connection: it names nothing now.
                setup.forgetCode();
                setup.setButtonsEnabled(true);
                showOffline();
                scheduleReconnect();
            });
        }, () => {
            if (currentMode !== 'online') {
                return;
            }
            setup.forgetCode();
            showOffline();
            setup.setButtonsEnabled(true);
            scheduleReconnect();
        });
    }

    // Without the public server: the page says so, and points to the LAN where it has one.
    function showOffline() {
        joinPending = false;
        updateStatus(OFFLINE_TEXT);
        setup.showOfflineHint(platform.lan !== null);
    }

    // Who the session's peer is, where known (LAN); no session has nobody to forget.
    function setPeer(session, name, address) {
        if (session !== NO_SESSION) {
            session.name = name;
            session.address = address;
        }
    }

    function switchToOnlineMode() {
        endLanRequest();
        currentMode = 'online';
        setPeer(current(), '', '');
        if (platform.lan) {
            platform.lan.stop().catch(logFailure('Stopping the LAN services'));
        }
        isLanSharing = false;
        lan.setShareState(false, '');
        setup.switchModeView('online');
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
    }

    // Without a server connection nothing would answer: say so and try again at once.
    function serverReachable() {
        if (signaling.connected) {
            return true;
        }
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
        return false;
    }

    function createSession() {
        setup.clearNotice();
        if (!serverReachable()) {
            return;
        }
        setup.setButtonsEnabled(false);
        signaling.emit('create-room');
    }

    // The code waits no more: the service forgets it with this connection, and a fresh one
    // is made for the next code.
    function cancelCode() {
        setup.forgetCode();
        signaling.disconnect();
        reconnectDelay = RECONNECT_FIRST_MS;
        connectOnline(true);
    }

    // A page opened by a link joins its code once the service answers, only the first time,
    // and not before this device's identity is open: a link made without it would show a
    // safety number of a certificate that is gone with the session.
    let linkedCode = codeFromHash(window.location.hash);
    let identityOpened = null;
    function joinLinkedCode() {
        if (linkedCode === null) {
            return;
        }
        identityOpened.then(() => {
            if (linkedCode === null || !onlineIdle() || !signaling.connected) {
                return;
            }
            const code = linkedCode;
            setup.setJoinCode(code);
            linkedCode = null;
            joinSession(code);
        });
    }

    // A join sent to the service, until it answers: a refusal is about the code typed.
    let joinPending = false;

    function joinSession(text) {
        setup.clearNotice();
        setup.clearJoinMark();
        const { code, origin } = readJoinInput(text);
        if (!SIX_DIGITS.test(code)) {
            updateStatus('Please enter a valid 6-digit code.');
            return;
        }
        // A code names a session only at the service that gave it.
        const ours = serviceOrigin(settings.signalingUrl);
        if (origin !== null && origin !== ours) {
            updateStatus(`That link is for ${origin}, not the service this app uses. Type its 6 digits to try them here.`);
            return;
        }
        if (!serverReachable()) {
            return;
        }
        setup.setButtonsEnabled(false);
        joinPending = true;
        signaling.emit('join-room', code);
    }

    // Tells the other page that this side ends the session (`closing`: by closing the window),
    // so it can say so.
    function sayGoodbye(closing = false) {
        const { link } = current();
        return link !== null && link.sayGoodbye(closing);
    }

    // The window closes: said once, whichever way closing reaches the page.
    let closingSaid = false;
    function sayClosing() {
        if (closingSaid) {
            return false;
        }
        closingSaid = sayGoodbye(true);
        return closingSaid;
    }

    function endSession() {
        if (!current().live && chat.viewingEnded) {
            setup.showSetup();
            return;
        }
        const graceful = sayGoodbye(false);
        if (signaling.connected) {
            signaling.disconnect();
        }
        resetToSetupView('you', graceful);
    }

    // `cause` (who ended a live session) leaves a notice; `graceful` keeps the old link up
    // a moment for the goodbye just sent. The session is over.
    function resetToSetupView(cause = null, graceful = false) {
        const session = current();
        const { link } = session;
        const wasLive = session.live;
        if (wasLive) {
            chat.addDivider(peerName(session), new Date());
        }
        setup.reset();
        consent.end();
        endLink(graceful);
        setPeer(session, '', '');
        if (wasLive && cause) {
            setup.showEndedNotice(cause, link.interrupted + session.directCutOff);
        }
        sessions.close(session);
        closeGuard.update();
        if (currentMode === 'online') {
            switchToOnlineMode();
        } else {
            switchToLanMode();
        }
    }

    // ---- LAN mode

    function startLanDiscovery() {
        platform.lan.startDiscovery().catch(logFailure('Starting LAN discovery'));
        lan.searching();
    }

    function switchToLanMode() {
        endLanRequest();
        currentMode = 'offline-lan';
        clearTimeout(reconnectTimer);
        signaling.disconnect();
        // The online code lived on that connection.
        setup.forgetCode();
        setup.setButtonsEnabled(true);
        setup.showOfflineHint(false);
        presence.connectionClosed();
        if (lanJoin !== null) {
            joinAttempt = null;
            lanJoin.show();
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

    // The host's per-run secret: with it, and only with it, this page takes the sharer's seat
    // on its own LAN server. A fresh object per attempt: the client keeps the one it is given.
    function ownServerAuth() {
        return settings.lanSeat !== '' ? { seat: settings.lanSeat } : null;
    }

    // Entering LAN mode drops the signaling connection; a device that is still shared goes
    // back to its own server, or nobody could reach it while the page says it is shared.
    function rejoinOwnServer() {
        const name = lan.sharedName();
        const stillWanted = () => currentMode === 'offline-lan' && isLanSharing;
        signaling.connectWithAttempts(LOCAL_SIGNALING_URL, LAN_CONNECT_ATTEMPTS, stillWanted, ownServerAuth()).then(() => {
            updateStatus(`Sharing as "${name}"`);
        }, () => {
            if (stillWanted()) {
                updateStatus('Error: Could not connect to local server.');
            }
        });
    }

    async function toggleLanShare() {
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
            await signaling.connect(LOCAL_SIGNALING_URL, ownServerAuth());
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
    function onLanBroadcastDropped(event) {
        const info = event ? event.payload : null;
        if (!isLanSharing || !isPlainObject(info)) {
            return;
        }
        updateStatus(`Error: This device is no longer announced on the network: ${String(info.error)}`);
    }

    // This device's request to connect to a shared one, until it is answered, fails, times
    // out or is cancelled: { name, timer }.
    let lanRequest = null;

    async function connectToLanUser(name, host, url) {
        setup.clearNotice();
        endLanRequest();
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
            endLanRequest();
            updateStatus('Connection failed after multiple attempts.');
            startLanDiscovery();
        });
    }

    // The request is over, whatever ended it: every Connect is usable again.
    function endLanRequest() {
        if (lanRequest) {
            clearTimeout(lanRequest.timer);
            lanRequest = null;
            lan.endRequest();
        }
    }

    // The person gave up waiting: leaving the asked device's server withdraws the request there.
    function cancelLanRequest() {
        if (!lanRequest) {
            return;
        }
        const { name } = lanRequest;
        endLanRequest();
        signaling.disconnect();
        setPeer(current(), '', '');
        updateStatus('Request to ', isolatedName(name), ' cancelled.');
        startLanDiscovery();
    }

    // ---- Joining a LAN share from its browser page

    // The attempt of the moment (null when none): answers to an older one are dropped.
    let joinAttempt = null;

    function sharerLabel() {
        return settings.lanShare.name ? isolatedName(settings.lanShare.name) : 'the sharing device';
    }

    // Asks the sharer at the page's own origin, under `name`, as an app joiner does.
    function askToJoin(name) {
        const attempt = {};
        joinAttempt = attempt;
        const stillWanted = () => joinAttempt === attempt;
        setPeer(sessions.open(), settings.lanShare.name, window.location.hostname);
        updateStatus('Asking ', sharerLabel(), ' to connect...');
        signaling.connectWithAttempts(settings.signalingUrl, LAN_CONNECT_ATTEMPTS, stillWanted, { name }).then((connection) => {
            if (!stillWanted()) {
                return;
            }
            connection.on('disconnect', (reason) => {
                // The sharer stopped sharing or went away before it accepted.
                if (reason !== 'io client disconnect' && stillWanted() && !current().link) {
                    joinAttempt = null;
                    lanJoin.setAsking(false);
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
            lanJoin.setAsking(false);
            const reason = error && typeof error.message === 'string' && error.message ? error.message : 'no answer.';
            updateStatus('Could not ask ', sharerLabel(), ' to connect: ', reason);
        });
    }

    // Cancel while waiting: the request goes with the connection, and the sharer's prompt too.
    function cancelJoin() {
        resetToSetupView();
        updateStatus('Request cancelled.');
    }

    // ---- Consent

    function sharingOnLan() {
        return currentMode === 'offline-lan' && isLanSharing;
    }

    // On the joiner's page: the sharer said no (or nobody answered); the list stays usable.
    function onJoinDeclined(unanswered) {
        endLanRequest();
        const { name } = current();
        const who = name ? isolatedName(name) : 'The other device';
        signaling.disconnect();
        updateStatus(who, unanswered ? ' did not answer the connection request.' : ' declined the connection.');
        if (lanJoin !== null) {
            joinAttempt = null;
            lanJoin.setAsking(false);
            return;
        }
        startLanDiscovery();
    }

    // ---- Peer link

    // Ends the current link: it reports nothing more, and its unfinished transfers end
    // cancelled so that nothing of a later link lands in them.
    function endLink(graceful = false) {
        const session = current();
        const { link } = session;
        if (session !== NO_SESSION) {
            session.link = null;
        }
        transfers.linkEnded();
        if (link) {
            link.close({ graceful });
        }
        identityCheck.clear(session);
        saving.showFor(null, false);
    }

    function createPeerConnection(isInitiator, peerSocketId, offer) {
        endLanRequest();
        endLink();
        const session = sessions.open();
        session.directCutOff = 0;
        const iceServers = currentMode === 'online' ? settings.iceServers.concat(signaling.relays) : [];
        const options = transfers.linkOptions();
        // Where devices are remembered, the link may agree on a pairing secret.
        let agreement = null;
        const protocols = devices.identity ? options.protocols.concat([PRESENCE_PROTOCOL]) : options.protocols;
        const link = new PeerLink({
            initiator: isInitiator,
            offer,
            iceServers,
            certificates: devices.identity ? [devices.identity.certificate] : [],
            signal: (name, body) => signaling.emit(name, { target: peerSocketId, ...body }),
            transfers: options.transfers,
            protocols,
            events: {
                opened: () => onLinkOpened(link),
                ended: onLinkEnded,
                message: onControlMessage,
                ...options.events,
                protocols: (names) => {
                    options.events.protocols(names);
                    if (agreement) {
                        agreement.protocols(names).catch(logFailure('Agreeing on the pairing secret'));
                    }
                },
            },
        });
        session.link = link;
        if (devices.identity) {
            agreement = presence.linkStarted(link);
        }
        session.agreement = agreement;
        transfers.linkStarted(link);
        showPresence();
        clearTimeout(reconnectTimer);
        updateStatus('Connecting to the other device...');
        link.start();
    }

    function onLinkOpened(link) {
        showConnectedView();
        closeGuard.update();
        updateStatus('Session active.');
        // Until the other device is looked up among those met before, what is sent waits.
        if (devices.identity) {
            current().sendHold = 'checking';
        }
        identityCheck.show(link);
    }

    function onLinkEnded(cause) {
        if (cause === 'failed') {
            giveUpLink();
            return;
        }
        resetToSetupView(cause);
    }

    // The link did not open in time (or ICE gave up): both pages return to a usable setup,
    // the other one because this one leaves the service's room.
    function giveUpLink() {
        resetToSetupView();
        setup.showNotice(LINK_FAILED_TEXT, false);
    }

    // A joiner let in as a verified device came with another certificate: it is sent away.
    function turnAway(name) {
        const graceful = sayGoodbye(false);
        resetToSetupView(null, graceful);
        setup.showNotice('', false, [isolatedName(name),
            ' came with another safety number than the verified device of that name, so it was not let in.']);
    }

    // ---- Chat

    function sendText(text) {
        const session = current();
        const { link } = session;
        if (/^\s*$/.test(text) || !link || !link.controlOpen()) {
            return;
        }
        if (session.sendHold) {
            chat.clearInput();
            session.heldSends.push(() => sendChat(text));
            return;
        }
        sendChat(text);
    }

    function sendChat(text) {
        const { link } = current();
        if (!link || !link.controlOpen()) {
            return;
        }
        try {
            link.sendControl({ type: 'text_message', content: text });
        } catch (error) {
            // The channel is closing under it: the text stays in the field, and the channel's
            // close ends the link.
            logFailure('Sending a chat message')(error);
            return;
        }
        chat.addText(text, 'sent');
        chat.clearInput(text);
    }

    // The control messages that the link and its engines leave to the views.
    function onControlMessage(message) {
        if (message.type === 'text_message' && typeof message.content === 'string') {
            chat.addText(message.content, 'received');
            attention.message(message.content, peerName(current()));
        }
    }

    function canSendNow() {
        return current().live && !chat.viewingEnded;
    }

    function onFolderRefused(event) {
        const refusal = event ? event.payload : null;
        if (isPlainObject(refusal)) {
            updateStatus(`The folder ${shownName(String(refusal.name))} cannot be sent: ${String(refusal.error)}.`);
        }
    }

    // ---- Start

    function setupEventListeners() {
        setup.listen();
        lan.listen();
        devices.listen();
        header.listen();
        saving.listen();
        // Closing the window ends the session too: the other page is told so.
        window.addEventListener('pagehide', () => sayClosing());
        drop.listen();
        chat.listen();
        if (platform.lan) {
            platform.lan.onPeerFound((event) => {
                lan.onPeerFound(event);
                showPresence();
            });
            platform.lan.onPeerLost((event) => {
                lan.onPeerLost(event);
                showPresence();
            });
        }
        if (platform.saving && !platform.saving.inPage) {
            platform.saving.onFailed(files.onDownloadFailed);
            platform.saving.onSaved(files.onDownloadSaved);
        }
        closeGuard.listen();
        if (platform.files) {
            platform.files.onFolderRefused(onFolderRefused);
        }
        if (platform.lan) {
            platform.lan.onBroadcastDropped(onLanBroadcastDropped);
        }
    }

    function initializeApp() {
        // What the platform lacks is not offered at all.
        setup.offerLan(platform.lan !== null);
        setupEventListeners();
        devices.loadAutoAccept();
        devices.show();
        identityOpened = openDeviceIdentity().then(devices.setIdentity, logFailure('Loading this device\'s identity'));
        if (settings.lanShare) {
            lanJoin = createLanJoinView(el, document, settings.lanShare.name, updateStatus, {
                ask: (name) => askToJoin(name),
                cancel: () => cancelJoin(),
            });
            lanJoin.listen();
            switchToLanMode();
        } else {
            switchToOnlineMode();
        }
        saving.loadFolder();
        transfers.probe().catch(logFailure('Asking for the direct path'));
    }

    if (platform.ready) {
        platform.ready.then(initializeApp);
    } else {
        initializeApp();
    }
});
