// What a page knows about its records comes from the server's API document: the list
// route and its query parameters, the record and form schemas, the labels.
import { t, isEn, humanize } from './i18n'
import type { MenuNode } from './session'

type Schema = Record<string, any>
let doc: Schema | null = null
let loading: Promise<Schema> | null = null

export function loadDoc(): Promise<Schema> {
  if (doc) return Promise.resolve(doc)
  if (!loading)
    loading = fetch('/swagger/doc.json').then(async (r) => {
      if (!r.ok) throw new Error('API document: ' + r.status)
      doc = await r.json()
      return doc!
    })
  return loading
}

export type Control =
  | 'text' | 'textarea' | 'number' | 'switch' | 'datetime' | 'status' | 'image' | 'images' | 'tags' | 'ref' | 'password'

export interface Field {
  name: string
  label: string
  control: Control
  maxLength?: number
  ref?: string // list route of the related record
  options?: string[]
}

export interface Resource {
  list: string // e.g. /api/v1/areas
  item?: string // e.g. /api/v1/areas/{id}
  title: string
  columns: Field[]
  details: Field[]
  form: Field[]
  filters: Field[]
  canCreate: boolean
}

function resolve(s: Schema | undefined): Schema | undefined {
  if (!s) return undefined
  if (s.$ref) return doc!.definitions[s.$ref.replace('#/definitions/', '')]
  if (s.allOf) {
    const out: Schema = { type: 'object', properties: {} }
    for (const part of s.allOf) Object.assign(out.properties, resolve(part)?.properties ?? {})
    return out
  }
  return s
}

function refName(s: Schema | undefined): string {
  return (s?.$ref ?? '').replace('#/definitions/', '').replace(/^schema\./, '')
}

// Routes that list records: GET without a path parameter, outside the sign-in, current
// user and mini-program groups.
function listRoutes(): string[] {
  return Object.keys(doc!.paths).filter(
    (p) => doc!.paths[p].get && !p.includes('{') && !/\/(apps|current|captcha)(\/|$)/.test(p) && p !== '/api/v1/upload',
  )
}

function lastSegment(p: string) {
  return p.slice(p.lastIndexOf('/') + 1).replace(/_/g, '-')
}

function plural(code: string): string[] {
  return [code, code + 's', code + 'es', code.replace(/y$/, 'ies')]
}

// The list route of a page: named in the menu's properties ({"resource": "/api/v1/x"}),
// else the route whose last segment is the page code or its plural.
export function listRouteOf(page: MenuNode): string | undefined {
  try {
    const props = page.properties ? JSON.parse(page.properties) : null
    if (props?.resource) return props.resource
  } catch {
    /* free text */
  }
  const names = plural(page.code)
  return listRoutes().find((p) => names.includes(lastSegment(p)))
}

// Where the records an "xxxId" points at are listed: the list whose record type ends
// with the name (categoryId -> ProductCategory), or whose route matches it.
const aliases: Record<string, string> = { question: 'questionnaire' }
export function refRouteOf(key: string): string | undefined {
  const m = /^(.+)Id$/.exec(key)
  if (!m) return undefined
  const base = aliases[m[1]] ?? m[1]
  const pascal = base.charAt(0).toUpperCase() + base.slice(1)
  let best: string | undefined
  for (const p of listRoutes()) {
    const item = refName(listItemSchema(p))
    if (item === pascal || plural(base).includes(lastSegment(p))) return p
    if (item.endsWith(pascal) && !best) best = p
  }
  return best
}

function listItemSchema(p: string): Schema | undefined {
  const ok = doc!.paths[p].get?.responses?.['200']?.schema
  for (const part of ok?.allOf ?? []) {
    const items = part.properties?.data?.items
    if (items) return items
  }
  return undefined
}

function cleanLabel(desc: string | undefined): string {
  if (!desc) return ''
  return desc.split(/[\s(（,，]/)[0]
}

export function labelOf(key: string, prop?: Schema): string {
  if (isEn()) {
    const k = 'field.' + key
    const s = t(k)
    return s === k ? humanize(key) : s
  }
  const d = cleanLabel(prop?.description)
  if (d) return d
  const k = 'field.' + key
  const s = t(k)
  return s === k ? key : s
}

// Texts without a bound that hold prose (rich text is edited as its source text).
const longText = /(content|details?|instructions|policy|description|remark|introduce|answers?|properties)$/i
const imageName = /(^|[a-z])(img|image|images|imgs|cover|avatar|icon|logo|pic|picture)s?$/i

function statusOptions(list: string): string[] {
  if (list.endsWith('/users')) return ['activated', 'freezed']
  if (list.endsWith('/banners')) return ['active', 'inactive']
  if (list.endsWith('/product-orders')) return ['UNCHECK', 'CHECKED']
  if (list.endsWith('/loggers')) return ['debug', 'info', 'warn', 'error']
  return ['enabled', 'disabled']
}

function fieldOf(list: string, key: string, prop: Schema, forForm: boolean): Field {
  const label = labelOf(key, prop)
  const f: Field = { name: key, label, control: 'text' }
  if (prop.maxLength) f.maxLength = prop.maxLength
  const type = prop.type
  if (key === 'status' || (key === 'level' && list.endsWith('/loggers'))) {
    f.control = 'status'
    f.options = statusOptions(list)
  } else if (key === 'password') f.control = 'password'
  else if (type === 'boolean') f.control = 'switch'
  else if (type === 'integer' || type === 'number') {
    const ref = refRouteOf(key)
    if (ref && ref !== list) {
      f.control = 'ref'
      f.ref = ref
    } else f.control = 'number'
  } else if (type === 'string' && prop.format === 'date-time') f.control = 'datetime'
  else if (type === 'array' && prop.items?.type === 'string') f.control = imageName.test(key) ? 'images' : 'tags'
  else if (type === 'string' && imageName.test(key)) f.control = 'image'
  else if (type === 'string' && forForm && ((prop.maxLength ?? 0) > 255 || (!prop.maxLength && longText.test(key))))
    f.control = 'textarea'
  return f
}

const hiddenColumns = new Set(['deletedAt', 'createdId', 'deletedId', 'updatedAt', 'updated_at', 'stack', 'data', 'password'])

export async function resourceOf(page: MenuNode): Promise<Resource | undefined> {
  await loadDoc()
  const list = listRouteOf(page)
  if (!list || !doc!.paths[list]) return undefined
  return resourceFor(list, isEn() ? humanize(page.code) : page.name)
}

export async function resourceFor(list: string, title?: string): Promise<Resource | undefined> {
  await loadDoc()
  if (!doc!.paths[list]?.get) return undefined
  const get = doc!.paths[list].get
  const itemPath = list + '/{id}'
  const item = doc!.paths[itemPath] ? itemPath : undefined
  const record = resolve(listItemSchema(list)) ?? { properties: {} }
  const post = doc!.paths[list].post
  const body = post?.parameters?.find((p: Schema) => p.in === 'body')
  const form = resolve(body?.schema) ?? { properties: {} }
  const props: Record<string, Schema> = record.properties ?? {}

  const details: Field[] = []
  const columns: Field[] = []
  for (const [k, p] of Object.entries(props)) {
    if (p.$ref || (p.type === 'array' && p.items?.$ref)) continue
    const f = fieldOf(list, k, p, false)
    if (k === 'deletedAt' || k === 'deletedId') continue
    details.push(f)
    if (hiddenColumns.has(k) || f.control === 'images' || f.control === 'tags') continue
    if (p.type === 'string' && ((p.maxLength ?? 0) > 255 && f.control !== 'image' || longText.test(k))) continue
    columns.push(f)
  }
  const filters: Field[] = []
  for (const p of get.parameters ?? []) {
    if (p.in !== 'query' || ['current', 'pageSize', 'resultType', 'includeResources', 'startTime', 'endTime'].includes(p.name))
      continue
    filters.push(fieldOf(list, p.name, p, false))
  }
  const params = (get.parameters ?? []).map((p: Schema) => p.name)
  if (params.includes('startTime') && params.includes('endTime'))
    filters.push({ name: 'time', label: labelOf('time'), control: 'datetime' })

  const formFields = Object.entries((form.properties ?? {}) as Record<string, Schema>)
    .filter(([, p]) => !p.$ref && !(p.type === 'array' && p.items?.$ref))
    .map(([k, p]) => fieldOf(list, k, p, true))

  const tag = get.tags?.[0] ?? ''
  return {
    list,
    item,
    title: title || (isEn() ? humanize(lastSegment(list)) : tag),
    columns: columns.slice(0, 9),
    details,
    form: formFields,
    filters,
    canCreate: !!post,
  }
}

// Every operation of the document as method + path with the server's ":id" form, for
// the menu editor's route picker.
export async function operations(): Promise<{ method: string; path: string; summary: string }[]> {
  await loadDoc()
  const out: { method: string; path: string; summary: string }[] = []
  for (const [p, ops] of Object.entries(doc!.paths as Record<string, Schema>))
    for (const [m, op] of Object.entries(ops))
      out.push({ method: m.toUpperCase(), path: p.replace(/\{(\w+)\}/g, ':$1'), summary: op.summary ?? '' })
  return out
}

export function hasRoute(method: string, path: string): boolean {
  return !!doc?.paths?.[path]?.[method.toLowerCase()]
}
