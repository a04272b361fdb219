// Where received files go and when they go there without asking: the folder the host saves
// into (chosen in the host's folder chooser, remembered by the host) and, per verified device,
// saving what it sends at once. The devices that may are remembered in the page's storage.

import { logFailure } from './dom.js';

const AUTO_SAVE_KEY = 'dropwave-auto-save';
const MAX_AUTO_SAVE = 256;

// `saving`: the platform's saving (null: the page downloads by itself, into the browser's folder).
function createSavingView(el, win, saving) {
    let shownFor = null;

    function readAutoSave() {
        try {
            const list = JSON.parse(win.localStorage.getItem(AUTO_SAVE_KEY) || '[]');
            return new Set(Array.isArray(list) ? list.filter((id) => typeof id === 'string') : []);
        } catch (error) {
            logFailure('Reading the devices that save without asking')(error);
            return new Set();
        }
    }

    function writeAutoSave(set) {
        try {
            win.localStorage.setItem(AUTO_SAVE_KEY, JSON.stringify([...set].slice(-MAX_AUTO_SAVE)));
        } catch (error) {
            logFailure('Storing the devices that save without asking')(error);
        }
    }

    // A page that saves by itself needs the person's click for each save (a browser's pickers
    // and downloads), so it never saves unasked.
    const unasked = !(saving && saving.inPage);

    // Whether files from the device of `identity`, verified now, are saved without asking.
    function autoSaves(identity, verified) {
        return Boolean(unasked && verified && identity && readAutoSave().has(identity));
    }

    // The choice for the session's device: offered only once it is verified.
    function showFor(identity, verified) {
        shownFor = unasked && verified && identity ? identity : null;
        el.autoSaveSetting.classList.toggle('hidden', shownFor === null);
        el.autoSaveBox.checked = shownFor !== null && readAutoSave().has(shownFor);
    }

    // A forgotten device saves nothing unasked if it is met again; `identities` null: all.
    function forget(identities) {
        if (identities === null) {
            writeAutoSave(new Set());
            return;
        }
        const set = readAutoSave();
        for (const id of identities) {
            set.delete(id);
        }
        writeAutoSave(set);
    }

    function onAutoSaveChanged() {
        if (shownFor === null) {
            return;
        }
        const set = readAutoSave();
        set.delete(shownFor);
        if (el.autoSaveBox.checked) {
            set.add(shownFor);
        }
        writeAutoSave(set);
    }

    function showFolder(answer) {
        if (answer && typeof answer.shown === 'string') {
            el.saveFolderPath.textContent = answer.shown;
            el.saveFolderPath.title = typeof answer.path === 'string' ? answer.path : answer.shown;
            el.saveFolder.classList.remove('hidden');
        }
    }

    function chooseFolder() {
        el.saveFolderBtn.disabled = true;
        saving.chooseFolder().then(showFolder, (error) => {
            el.saveFolderPath.textContent = `${el.saveFolderPath.textContent} (${String(error)})`;
        }).finally(() => {
            el.saveFolderBtn.disabled = false;
        });
    }

    function listen() {
        el.autoSaveBox.addEventListener('change', onAutoSaveChanged);
        if (saving && saving.getFolder) {
            el.saveFolderBtn.addEventListener('click', chooseFolder);
        }
    }

    // Where saves go now, as the host says.
    function loadFolder() {
        if (saving && saving.getFolder) {
            saving.getFolder().then(showFolder, logFailure('Asking where files are saved'));
        }
    }

    return { autoSaves, showFor, forget, listen, loadFolder };
}

export { AUTO_SAVE_KEY, createSavingView };
