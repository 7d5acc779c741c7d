// Package shop keeps carts and orders.
package shop

import (
	"errors"
	"fmt"
	"sort"
	"sync"
)

// ErrNotFound is returned for unknown items.
var ErrNotFound = errors.New("not found")

const maxItems = 100

type ID string

type Alias = ID

type Item struct {
	ID    ID
	Name  string
	Price int64
}

type Cart struct {
	mu    sync.Mutex
	items map[ID]int
	hooks []func(ID)
}

type Reader interface {
	Read(p []byte) (int, error)
	Close() error
}

type Store interface {
	Reader
	Get(id ID) (Item, error)
	Put(item Item) error
}

type Stack[T any] struct {
	values []T
}

func (s *Stack[T]) Push(v T) {
	s.values = append(s.values, v)
}

func (s *Stack[T]) Pop() (T, bool) {
	var zero T
	if len(s.values) == 0 {
		return zero, false
	}
	v := s.values[len(s.values)-1]
	s.values = s.values[:len(s.values)-1]
	return v, true
}

func NewCart() *Cart {
	return &Cart{items: make(map[ID]int)}
}

func (c *Cart) Add(id ID, n int) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	if len(c.items) >= maxItems {
		return fmt.Errorf("cart full: %d", len(c.items))
	}
	c.items[id] += n
	for _, hook := range c.hooks {
		hook(id)
	}
	return nil
}

func (c Cart) Count() int {
	total := 0
	for _, n := range c.items {
		total += n
	}
	return total
}

func (Cart) Kind() string { return "cart" }

func (c *Cart) Sorted() []ID {
	ids := make([]ID, 0, len(c.items))
	for id := range c.items {
		ids = append(ids, id)
	}
	less := func(i, j int) bool { return ids[i] < ids[j] }
	sort.Slice(ids, less)
	return ids
}

func (c *Cart) OnAdd(hook func(ID)) {
	c.hooks = append(c.hooks, hook)
}

var handler = func(id ID) {
	fmt.Println("added", id)
}

var (
	first, second = func() {}, func() {}
	count         = 1
	callback      func()
)

type memoryStore struct {
	items map[ID]Item
}

func (m *memoryStore) Get(id ID) (Item, error) {
	item, ok := m.items[id]
	if !ok {
		return Item{}, ErrNotFound
	}
	return item, nil
}

func (m *memoryStore) Put(item Item) error {
	m.items[item.ID] = item
	return nil
}

func Map[T, U any](values []T, f func(T) U) []U {
	out := make([]U, 0, len(values))
	for _, v := range values {
		out = append(out, f(v))
	}
	return out
}

func Run() {
	cart := NewCart()
	cart.OnAdd(handler)
	done := func() { fmt.Println("done") }
	x, notThis := 1, func() {}
	_ = x
	_ = notThis
	if err := cart.Add("a", 2); err != nil {
		fmt.Println(err)
	}
	go func() {
		done()
	}()
	func() {
		fmt.Println("immediate")
	}()
	var s Stack[int]
	s.Push(1)
	type local struct{ n int }
	_ = local{n: 1}
}
