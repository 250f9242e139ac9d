// Shared set-up of the browser tests: the browser, the server's address and working directory,
// and the few steps that every test repeats (choose files, publish, wait for the rows).
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import jsQR from 'jsqr';
import { chromium, firefox } from 'playwright-core';

export const BASE = process.env.PUBLICADOR_URL ?? 'http://127.0.0.1:8080';
/** Working directory of the server under test: uploads/ lies inside it. */
export const DIR = process.env.PUBLICADOR_DIR;
export const MOTOR = process.env.NAVEGADOR === 'firefox' ? 'firefox' : 'chromium';
export const EN_FIREFOX = MOTOR === 'firefox';
/** Screenshots: artifacts/ for Chromium, artifacts/firefox/ for Firefox. */
export const ARTEFACTOS = fileURLToPath(new URL(EN_FIREFOX ? '../artifacts/firefox/' : '../artifacts/', import.meta.url));
mkdirSync(ARTEFACTOS, { recursive: true });

/** The service under another host name than 127.0.0.1 (see lanzar). */
export const OTRO_NOMBRE = 'publicador.prueba';
export const BASE_OTRO_NOMBRE = BASE.replace('127.0.0.1', OTRO_NOMBRE);

/** Which browser type to launch, with what: Chromium, or Firefox in the light or the dark scheme. */
function lanzamiento({ oscuro = false } = {}) {
    if (EN_FIREFOX) {
        return [firefox, {
            channel: 'moz-firefox',
            executablePath: process.env.FIREFOX ?? '/usr/bin/firefox-esr',
            firefoxUserPrefs: {
                'layout.css.prefers-color-scheme.content-override': oscuro ? 0 : 1,
                // JSON replies as text, as Chromium shows them, not in a viewer of its own.
                'devtools.jsonview.enabled': false,
                'network.dns.localDomains': OTRO_NOMBRE,
                'browser.shell.checkDefaultBrowser': false,
                'app.update.enabled': false,
                'datareporting.policy.dataSubmissionEnabled': false,
                'toolkit.telemetry.enabled': false,
            },
        }];
    }
    return [chromium, {
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        args: [
            '--no-sandbox',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
            // A name for this machine that is not "localhost", as other devices would use.
            `--host-resolver-rules=MAP ${OTRO_NOMBRE} 127.0.0.1`,
        ],
    }];
}

/**
 * Launches the browser. Firefox is Debian's own, driven over WebDriver BiDi; it cannot emulate a
 * colour scheme per context, so a dark browser is a browser of its own (`oscuro`).
 */
export function lanzar(opciones) {
    const [tipo, lanzado] = lanzamiento(opciones);
    return tipo.launch(lanzado);
}

/** The same browser as a server that the test files of a run connect to (see navegadores.mjs). */
export function lanzarServidor(opciones) {
    const [tipo, lanzado] = lanzamiento(opciones);
    return tipo.launchServer(lanzado);
}

/** Where run.sh lends browsers (navegadores.mjs), when the file runs under it. */
const PRESTAMISTA = process.env.PUBLICADOR_NAVEGADORES;

/** Borrows a browser server of the kind asked for: its address, and a function that gives it back. */
function pedirPrestado(tipo) {
    return new Promise((listo, fallo) => {
        const conexion = net.connect(Number(PRESTAMISTA), '127.0.0.1');
        let respuesta = '';
        conexion.setEncoding('utf8');
        conexion.on('data', (trozo) => {
            respuesta += trozo;
            const fin = respuesta.indexOf('\n');
            if (fin < 0) return;
            const linea = respuesta.slice(0, fin);
            if (linea.startsWith('error:')) fallo(new Error(`no browser lent: ${linea}`));
            else listo({ direccion: linea, devolver: () => conexion.end() });
        });
        conexion.on('error', fallo);
        conexion.on('close', () => fallo(new Error('the browser lender closed the connection')));
        conexion.write(`${tipo}\n`);
    });
}

/**
 * The browser for a file, in the light or the dark scheme: one lent by run.sh's lender for as
 * long as the file has it open, else launched here. Closing a lent browser disconnects from it
 * (the contexts made through it go with the connection) and gives it back.
 */
async function obtener(opciones = {}) {
    if (!PRESTAMISTA) return lanzar(opciones);
    const { direccion, devolver } = await pedirPrestado(opciones.oscuro ? 'oscuro' : 'claro');
    try {
        const navegador = await lanzamiento(opciones)[0].connect(direccion);
        navegador.on('disconnected', devolver);
        return navegador;
    } catch (e) {
        devolver();
        throw e;
    }
}

/**
 * One browser for the tests of a file: obtained before the first, closed (or given back) after
 * the last. Returns a function that gives it (there is none until the tests start). `propio`
 * launches one for this file alone, for a test that measures the browser's own processes.
 */
export function navegadorCompartido({ propio = false } = {}) {
    let navegador;
    before(async () => {
        navegador = await (propio ? lanzar() : obtener());
    });
    after(async () => {
        await navegador?.close();
        await (await firefoxOscuro)?.close();
    });
    return () => navegador;
}

// Firefox takes its colour scheme from a preference of the whole browser: contexts that ask for
// the dark one get a second browser, obtained the first time one does.
let firefoxOscuro = null;
export function nuevoContexto(navegador, opciones) {
    if (EN_FIREFOX && opciones.colorScheme === 'dark') {
        firefoxOscuro ??= obtener({ oscuro: true });
        return firefoxOscuro.then((oscuro) => oscuro.newContext(opciones));
    }
    return navegador.newContext(opciones);
}

/** A fresh context (own storage) and a page opened at `ruta`. */
export async function abrir(navegador, ruta = '/', opciones = {}) {
    const contexto = await nuevoContexto(navegador, { baseURL: BASE, ...opciones });
    const pagina = await contexto.newPage();
    await pagina.goto(ruta);
    return { contexto, pagina };
}

/** Runs `cuerpo(contexto)` in a fresh context, closed afterwards whatever happens. */
export async function conContexto(navegador, opciones, cuerpo) {
    const contexto = await nuevoContexto(navegador, { baseURL: BASE, ...opciones });
    try {
        return await cuerpo(contexto);
    } finally {
        await contexto.close();
    }
}

/**
 * As abrir, then runs `cuerpo({ contexto, pagina })` and closes the context whatever happens:
 * conPagina(navegador, [ruta, [opciones,]] cuerpo).
 */
export async function conPagina(navegador, ...resto) {
    const cuerpo = resto.pop();
    const [ruta = '/', opciones = {}] = resto;
    return conContexto(navegador, opciones, async (contexto) => {
        const pagina = await contexto.newPage();
        await pagina.goto(ruta);
        return cuerpo({ contexto, pagina });
    });
}

/** A host value of its own for each test, so that tests never see each other's files. */
export function hostUnico(prefijo) {
    return `${prefijo}-${randomBytes(4).toString('hex')}`;
}

/** Bytes that survive no careless text handling: every byte value, then random data. */
export function bytesDePrueba(largo = 4096) {
    const b = Buffer.alloc(largo);
    for (let i = 0; i < 256 && i < largo; i++) b[i] = i;
    randomBytes(Math.max(0, largo - 256)).copy(b, 256);
    return b;
}

export function archivo(nombre, contenido = bytesDePrueba()) {
    return { name: nombre, mimeType: 'application/octet-stream', buffer: Buffer.from(contenido) };
}

/** Chooses `archivos` (see archivo) in the page's file chooser. */
export async function elegir(pagina, archivos) {
    await pagina.setInputFiles('#contenido', enDisco(archivos));
}

// Files of a megabyte and more reach the browser as files on disk, written here: a buffer travels
// through the protocol as base64 and is decoded by script in the page, which took 10 s for 8 MiB
// on a loaded machine. Only names that a file on disk can have; one folder per file, so that a
// batch may hold the same name twice. Removed when the test file's process ends.
const EN_DISCO_DESDE = 1024 * 1024;
let carpetaEnDiscoTemporal = null;
const nombreDeDisco = (n) => n !== '' && n !== '.' && n !== '..' && !/[/\0]/.test(n) && Buffer.byteLength(n) <= 255;
function enDisco(archivos) {
    const lista = Array.isArray(archivos) ? archivos : [archivos];
    if (lista.some((a) => typeof a === 'string') || !lista.every((a) => nombreDeDisco(a.name)) ||
        lista.reduce((n, a) => n + a.buffer.length, 0) < EN_DISCO_DESDE) {
        return archivos;
    }
    if (!carpetaEnDiscoTemporal) {
        carpetaEnDiscoTemporal = mkdtempSync(path.join(tmpdir(), 'publicador-elegidos-'));
        process.on('exit', () => rmSync(carpetaEnDiscoTemporal, { recursive: true, force: true }));
    }
    const lote = mkdtempSync(path.join(carpetaEnDiscoTemporal, 'lote-'));
    return lista.map((a, i) => {
        const destino = path.join(lote, String(i), a.name);
        mkdirSync(path.dirname(destino));
        writeFileSync(destino, a.buffer);
        return destino;
    });
}

export function filas(pagina) {
    return pagina.locator('#cola > li');
}

/** Waits until `n` rows have finished, published or failed, and returns their states. */
export async function esperarFilas(pagina, n, timeout = 20000) {
    await pagina.waitForFunction(
        (n) => {
            const f = document.querySelectorAll('#cola > li');
            return f.length === n &&
                Array.from(f).every((li) => ['hecho', 'error', 'cancelado'].includes(li.dataset.estado));
        },
        n,
        { timeout },
    );
    return pagina.locator('#cola > li').evaluateAll((f) => f.map((li) => li.dataset.estado));
}

/** Types the host value, chooses the files, presses "Publicar" and waits for every row. */
export async function publicar(pagina, host, archivos) {
    await pagina.fill('#host', host);
    await elegir(pagina, archivos);
    await pagina.click('#publicar');
    return esperarFilas(pagina, archivos.length);
}

/** Fetches a URL outside the page: status and body bytes. */
export async function traer(contexto, url) {
    const r = await contexto.request.get(url, { maxRedirects: 0 });
    return { status: r.status(), cuerpo: await r.body(), tipo: r.headers()['content-type'] };
}

/** Names shown in the "files of this host" panel, in the order shown. */
export function nombresDelPanel(pagina) {
    return pagina.locator('#lista-archivos a.fila-nombre').allTextContents();
}

/** Collects the publish requests that the page sends. */
export function vigilarPublicaciones(pagina) {
    const peticiones = [];
    pagina.on('request', (r) => {
        if (new URL(r.url()).pathname === '/publicar') peticiones.push(r);
    });
    return peticiones;
}

/**
 * Counts, inside the page, the publications it has in flight, and returns a function that reads the
 * most there ever were at once. Counted where the page sends them: the browser's own request
 * timings mix two clocks and can put the next start a hair before the previous end.
 */
export async function vigilarSimultaneas(pagina) {
    await pagina.evaluate(() => {
        const cuenta = { enVuelo: 0, maximo: 0 };
        window.__publicacionesSimultaneas = cuenta;
        const abrir = XMLHttpRequest.prototype.open;
        const enviar = XMLHttpRequest.prototype.send;
        XMLHttpRequest.prototype.open = function (metodo, url, ...resto) {
            this.__publicacion = new URL(url, location.href).pathname === '/publicar';
            return abrir.call(this, metodo, url, ...resto);
        };
        XMLHttpRequest.prototype.send = function (...argumentos) {
            if (this.__publicacion) {
                cuenta.maximo = Math.max(cuenta.maximo, ++cuenta.enVuelo);
                // The state reaches DONE before load, error or abort reach the page's listeners.
                const hecho = () => {
                    if (this.readyState !== XMLHttpRequest.DONE) return;
                    cuenta.enVuelo--;
                    this.removeEventListener('readystatechange', hecho);
                };
                this.addEventListener('readystatechange', hecho);
            }
            return enviar.apply(this, argumentos);
        };
    });
    return () => pagina.evaluate(() => window.__publicacionesSimultaneas.maximo);
}

/**
 * Writes a folder of the uploads tree straight to disk: `archivos` maps a relative path to its
 * content, or to { contenido, fecha } to set the modification time too.
 */
export function carpetaEnDisco(host, archivos) {
    const raiz = path.join(DIR, 'uploads', host);
    for (const [ruta, valor] of Object.entries(archivos)) {
        const destino = path.join(raiz, ruta);
        mkdirSync(path.dirname(destino), { recursive: true });
        const { contenido, fecha } = typeof valor === 'object' && !Buffer.isBuffer(valor) ? valor : { contenido: valor };
        writeFileSync(destino, contenido);
        if (fecha) utimesSync(destino, fecha, fecha);
    }
    return raiz;
}

/** Rows of the folder view in the order shown: name and the size column's text. */
export function filasCarpeta(pagina) {
    return pagina.locator('#lista-archivos > li').evaluateAll((filas) => filas.map((li) => ({
        nombre: li.querySelector('.fila-nombre').textContent,
        tamano: li.querySelector('.fila-tamano').textContent,
        fecha: li.querySelector('time')?.dateTime ?? null,
    })));
}

/** Waits until the folder view shows `n` rows, each with its size known. */
export async function esperarCarpeta(pagina, n) {
    await pagina.waitForFunction(
        (n) => {
            const filas = document.querySelectorAll('#lista-archivos > li');
            return filas.length === n &&
                Array.from(filas).every((li) => li.querySelector('.fila-tamano').textContent !== '…');
        },
        n,
    );
}

const axeFuente = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** Runs axe-core on the page as it stands; returns the violations, readably. */
export async function violacionesAxe(pagina) {
    if (!(await pagina.evaluate(() => 'axe' in window))) await pagina.addScriptTag({ content: axeFuente });
    const resultado = await pagina.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    return resultado.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

/**
 * Reads the QR code shown by `elemento` back from a screenshot, with jsQR (which knows nothing of
 * the page's encoder). The PNG is turned into pixels by a blank page of the same browser.
 */
export async function leerQR(contexto, elemento) {
    const png = await elemento.screenshot();
    const lienzo = await contexto.newPage();
    try {
        const { ancho, alto, pixeles } = await lienzo.evaluate(async (datos) => {
            const imagen = new Image();
            imagen.src = 'data:image/png;base64,' + datos;
            await imagen.decode();
            const c = document.createElement('canvas');
            c.width = imagen.naturalWidth;
            c.height = imagen.naturalHeight;
            const g = c.getContext('2d');
            g.drawImage(imagen, 0, 0);
            // The RGBA bytes travel back as base64: far smaller than a list of numbers.
            const rgba = g.getImageData(0, 0, c.width, c.height).data;
            let binario = '';
            for (let i = 0; i < rgba.length; i += 0x8000) binario += String.fromCharCode(...rgba.subarray(i, i + 0x8000));
            return { ancho: c.width, alto: c.height, pixeles: btoa(binario) };
        }, png.toString('base64'));
        return jsQR(new Uint8ClampedArray(Buffer.from(pixeles, 'base64')), ancho, alto)?.data ?? null;
    } finally {
        await lienzo.close();
    }
}

/**
 * Saves a screenshot under artifacts/. The whole page is taken by growing the viewport to it:
 * the browser's own full-page capture drops the touch emulation of a phone while it works.
 */
export async function capturar(pagina, nombre, { completa = true } = {}) {
    const destino = path.join(ARTEFACTOS, nombre);
    if (!completa) return pagina.screenshot({ path: destino });
    const antes = pagina.viewportSize();
    const alto = await pagina.evaluate(() => document.documentElement.scrollHeight);
    await pagina.setViewportSize({ width: antes.width, height: Math.max(antes.height, alto) });
    try {
        await pagina.screenshot({ path: destino });
    } finally {
        await pagina.setViewportSize(antes);
    }
}

/**
 * A relay between the browser and the server, on a port of its own: it can slow what the browser
 * sends down to `bytesPorSegundo`, and cut the line (every open connection closed, new ones refused
 * at once) until it is restored. Works the same with every engine. The page is opened at `origen`.
 */
export async function intermediario({ bytesPorSegundo = Infinity } = {}) {
    const destino = new URL(BASE);
    const abiertas = new Set();
    let cortado = false;
    let ritmo = bytesPorSegundo;
    const servidor = net.createServer((cliente) => {
        if (cortado) {
            cliente.resetAndDestroy();
            return;
        }
        const otro = net.connect(Number(destino.port), destino.hostname);
        abiertas.add(cliente);
        abiertas.add(otro);
        const cerrar = () => {
            cliente.destroy();
            otro.destroy();
            abiertas.delete(cliente);
            abiertas.delete(otro);
        };
        cliente.on('error', cerrar).on('close', cerrar);
        otro.on('error', cerrar).on('close', cerrar);
        otro.pipe(cliente);
        // What the browser sends goes in pieces of at most 16 KiB, each after its share of time.
        cliente.on('data', async (trozo) => {
            if (!Number.isFinite(ritmo)) {
                otro.write(trozo);
                return;
            }
            cliente.pause();
            for (let i = 0; i < trozo.length && !otro.destroyed; i += 16384) {
                const parte = trozo.subarray(i, i + 16384);
                otro.write(parte);
                await new Promise((r) => setTimeout(r, (parte.length / ritmo) * 1000));
            }
            cliente.resume();
        });
    });
    await new Promise((r) => servidor.listen(0, '127.0.0.1', r));
    return {
        origen: `http://127.0.0.1:${servidor.address().port}`,
        limitar(n) { ritmo = n; },
        cortar() {
            cortado = true;
            for (const c of abiertas) c.resetAndDestroy?.() ?? c.destroy();
            abiertas.clear();
        },
        restablecer() { cortado = false; },
        cerrar() {
            for (const c of abiertas) c.destroy();
            return new Promise((r) => servidor.close(r));
        },
    };
}

/**
 * Runs `cuerpo({ contexto, pagina, linea })` with the page opened through a relay of its own (see
 * intermediario), which slows the browser's uploads to `bytesPorSegundo`; closes both afterwards.
 * The kernel's socket buffers take the first few hundred kilobytes at once: slow files should be
 * some megabytes long for their progress to show.
 */
export async function conLinea(navegador, { bytesPorSegundo = Infinity, ...opciones }, cuerpo) {
    const linea = await intermediario({ bytesPorSegundo });
    try {
        return await conContexto(navegador, { ...opciones, baseURL: linea.origen }, async (contexto) => {
            const pagina = await contexto.newPage();
            await pagina.goto('/');
            return cuerpo({ contexto, pagina, linea });
        });
    } finally {
        await linea.cerrar();
    }
}

/**
 * Lets the tests read what the page copies. Chromium is given the clipboard permissions and the
 * clipboard is read back; Firefox lets no page read the clipboard, so there what the page hands to
 * the clipboard API is recorded on its way. Returns a function that gives the text last copied.
 */
export async function vigilarPortapapeles(contexto) {
    if (!EN_FIREFOX) {
        await contexto.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
        return (pagina) => pagina.evaluate(() => navigator.clipboard.readText());
    }
    await contexto.addInitScript(() => {
        const escribir = navigator.clipboard.writeText.bind(navigator.clipboard);
        navigator.clipboard.writeText = (texto) => {
            window.copiado = texto;
            return escribir(texto);
        };
    });
    return (pagina) => pagina.evaluate(() => window.copiado);
}
