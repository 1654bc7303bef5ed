// Capture: a text note and/or an image, uploaded as a multipart form with
// progress, and (inside the app) a voice note.

import * as api from '../api.js';
import { IMAGE_TYPES, UPLOAD_ACCEPTED } from '../constants.js';
import { field, fill, formErrors, h, setBusy } from '../dom.js';
import { recordingPanel } from '../recording.js';
import { describeError } from '../status.js';
import { checkCapture, formatBytes } from '../validate.js';

export default {
  render(ctx) {
    const note = h('textarea', { name: 'content', rows: '6' });
    const file = h('input', { type: 'file', name: 'file', accept: IMAGE_TYPES.join(',') });
    const preview = h('img', { class: 'preview', alt: '', hidden: true });
    const fileInfo = h('p', { class: 'hint', role: 'status' });
    const removeFile = h('button', { type: 'button', class: 'link', text: 'Remove the image', hidden: true });
    const submit = h('button', { type: 'submit', class: 'button', text: 'Save' });
    const cancel = h('button', { type: 'button', class: 'button secondary', text: 'Cancel upload', hidden: true });
    const progress = h('progress', { max: '100', value: '0', hidden: true, 'aria-label': 'Upload progress' });
    const progressText = h('p', { class: 'hint', 'aria-live': 'polite' });
    const errors = formErrors();
    const accepted = h('div', { class: 'accepted', role: 'status' });
    let previewUrl = null;
    let uploading = null;

    const clearPreview = () => {
      if (previewUrl) URL.revokeObjectURL(previewUrl);
      previewUrl = null;
      preview.hidden = true;
      preview.removeAttribute('src');
    };
    const resetFile = () => {
      file.value = '';
      fileInfo.textContent = '';
      removeFile.hidden = true;
      clearPreview();
    };

    file.addEventListener('change', () => {
      errors.clear();
      clearPreview();
      const picked = file.files?.[0] ?? null;
      if (!picked) {
        resetFile();
        return;
      }
      const problems = checkCapture('-', picked);
      if (problems.length > 0) {
        errors.show(problems);
        resetFile();
        return;
      }
      fileInfo.textContent = `${picked.name} · ${formatBytes(picked.size)}`;
      removeFile.hidden = false;
      previewUrl = URL.createObjectURL(picked);
      preview.alt = `Preview of ${picked.name}`;
      preview.src = previewUrl;
      preview.hidden = false;
    });
    preview.addEventListener('error', clearPreview);
    removeFile.addEventListener('click', () => {
      resetFile();
      file.focus();
    });
    cancel.addEventListener('click', () => uploading?.abort());

    const form = h('form', { class: 'form', novalidate: true },
      field('Note', note),
      field('Image', file, 'Optional. BMP, GIF, WebP, PNG or JPEG, up to 12 MiB.'),
      h('div', { class: 'actions' }, fileInfo, removeFile),
      preview,
      errors.element,
      h('div', { class: 'actions' }, submit, cancel),
      progress, progressText);

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (uploading) return;
      errors.clear();
      accepted.replaceChildren();
      const picked = file.files?.[0] ?? null;
      const problems = checkCapture(note.value, picked);
      if (problems.length > 0) {
        errors.show(problems);
        return;
      }
      const body = new FormData();
      body.append('content', note.value);
      if (picked) body.append('file', picked, picked.name);
      uploading = new AbortController();
      setBusy(submit, true, 'Saving…');
      cancel.hidden = !picked;
      progress.hidden = !picked;
      progress.value = 0;
      progressText.textContent = picked ? 'Uploading…' : '';
      try {
        const answer = await api.upload(api.paths.upload, body, {
          signal: uploading.signal,
          onProgress: (loaded, total) => {
            const percent = total > 0 ? Math.round((loaded / total) * 100) : 0;
            progress.value = percent;
            progressText.textContent = `Uploading… ${percent}% (${formatBytes(loaded)} of ${formatBytes(total)})`;
          },
        });
        note.value = '';
        resetFile();
        progressText.textContent = '';
        showAccepted(accepted, answer);
      } catch (error) {
        progressText.textContent = '';
        errors.show(error?.name === 'AbortError' ? 'The upload was cancelled.' : describeError(error));
      } finally {
        uploading = null;
        setBusy(submit, false);
        cancel.hidden = true;
        progress.hidden = true;
      }
    });

    ctx.view.append(
      h('section', { class: 'panel', 'aria-labelledby': 'capture-heading' },
        h('h2', { id: 'capture-heading', text: 'New memory' }), form, accepted));
    const recording = recordingPanel();
    if (recording) ctx.view.append(recording.element);
    return () => {
      uploading?.abort();
      clearPreview();
      recording?.dispose();
    };
  },
};

function showAccepted(box, answer) {
  const id = typeof answer?.id === 'string' ? answer.id : '';
  const text = answer?.status === UPLOAD_ACCEPTED
    ? 'Saved. The memory is being analysed in the background.'
    : 'Saved.';
  fill(box,
    h('p', { class: 'result ok', text }),
    id ? h('p', {}, h('a', { href: `/item/${encodeURIComponent(id)}`, text: 'Open the new memory' })) : null);
}
